/*
 * Builds the route table of the management API, registers it on the HTTP engine and fills the
 * start-up hooks. InstallRouteHooks stores InitApiRouters as a hook; when that is called with an
 * engine, it mounts the profiling routes, collects the group names from the table and registers
 * the rows group by group. The table is built once, on first use, and each row carries its handler
 * together with its body limit and the kind of thread it runs on. A route for an existing handler
 * method is added as a row in buildTable.
 */
#include "router/router.h"

#include <algorithm>

#include "api/api.h"
#include "api/import/import_config.h"
#include "initialize/router.h"
#include "platform/http/executor.h"
#include "platform/orm/database.h"
#include "platform/pprof/pprof.h"

namespace ranvex::router {

namespace {

using platform::http::Context;
using platform::http::Engine;

// The handler groups hold no state: each route calls its method on an instance of its own.
template <class Api>
platform::http::Handler bindTo(void (Api::*method)(Context&) const) {
    // Only the member pointer is captured and Api{} is made anew for each call, so concurrent
    // requests share no handler object. An Api class must therefore be default-constructible, and
    // its handler methods const.
    return [method](Context& c) { (Api{}.*method)(c); };
}

std::vector<RouteRow> buildTable() {
    using P = api::protocolInstanceApi;
    using M = api::deviceModelApi;
    using D = api::deviceApi;
    using T = api::pointApi;
    using A = api::alarmThresholdApi;
    using S = api::systemConfigApi;
    using L = api::alarmApi;
    using C = api::configFileApi;
    // Used by config/import alone, the one route that takes a whole upload as its body.
    platform::http::RouteOptions upload{platform::http::kUploadBodyLimit};
    // Handlers that only read stored rows run on the store workers; the others (writes, which
    // may wait for a long import's transaction, and everything that reaches running
    // collection) stay on the handler threads.
    platform::http::RouteOptions read{platform::http::kDefaultBodyLimit, platform::http::RunOn::Store};
    // A row is group, method, path, handler and options, and {} keeps the default options. The
    // path is relative to the group, so "pi" with "query/:id" answers /pi/query/5 with id 5.
    // Choose the options by what the handler does, not by its HTTP method: enable, disable and
    // refreshConfig are GET routes with {}, while queries sent by POST use read. The group, method
    // and path are views of string literals, which live as long as the program.
    return {
        {"pi", "GET", "query/:id", bindTo(&P::Query), read},
        {"pi", "POST", "queryAll", bindTo(&P::QueryAll), read},
        {"pi", "POST", "add", bindTo(&P::Add), {}},
        {"pi", "POST", "update", bindTo(&P::Update), {}},
        {"pi", "POST", "delete", bindTo(&P::Delete), {}},
        {"pi", "POST", "start", bindTo(&P::Start), {}},
        {"pi", "POST", "stop", bindTo(&P::Stop), {}},
        {"pi", "POST", "restart", bindTo(&P::Restart), {}},
        {"pi", "GET", "enable/:code", bindTo(&P::Enable), {}},
        {"pi", "GET", "disable/:code", bindTo(&P::Disable), {}},
        {"pi", "POST", "writeData", bindTo(&P::WriteData), {}},
        {"deviceModel", "GET", "query/:id", bindTo(&M::Query), read},
        {"deviceModel", "POST", "queryByPage", bindTo(&M::QueryByPage), read},
        {"deviceModel", "GET", "queryByProtocol/:protocol", bindTo(&M::QueryByProtocol), read},
        {"deviceModel", "POST", "add", bindTo(&M::Add), {}},
        {"deviceModel", "POST", "update", bindTo(&M::Update), {}},
        {"deviceModel", "POST", "delete", bindTo(&M::Delete), {}},
        {"device", "GET", "query/:id", bindTo(&D::Query), read},
        {"device", "GET", "queryByPi/:piCode", bindTo(&D::QueryByPi), read},
        {"device", "POST", "add", bindTo(&D::Add), {}},
        {"device", "POST", "update", bindTo(&D::Update), {}},
        {"device", "POST", "delete", bindTo(&D::Delete), {}},
        {"device", "GET", "refreshConfig/:code", bindTo(&D::RefreshDeviceConfig), {}},
        {"device", "GET", "enable/:id", bindTo(&D::Enable), {}},
        {"device", "GET", "disable/:id", bindTo(&D::Disable), {}},
        {"point", "GET", "query/:id", bindTo(&T::Query), read},
        {"point", "POST", "queryByModelOrDeviceCode", bindTo(&T::QueryByModelOrDeviceCode), read},
        {"point", "POST", "queryByParams", bindTo(&T::QueryByParams), read},
        {"point", "POST", "add", bindTo(&T::Add), {}},
        {"point", "POST", "update", bindTo(&T::Update), {}},
        {"point", "POST", "delete", bindTo(&T::Delete), {}},
        {"point", "POST", "deleteByIds", bindTo(&T::DeleteByIds), {}},
        {"alarmThreshold", "GET", "query/:id", bindTo(&A::Query), read},
        {"alarmThreshold", "POST", "queryByModelOrDeviceCode", bindTo(&A::QueryByModelOrDeviceCode), read},
        {"alarmThreshold", "POST", "queryByParams", bindTo(&A::QueryByParams), read},
        {"alarmThreshold", "POST", "add", bindTo(&A::Add), {}},
        {"alarmThreshold", "POST", "update", bindTo(&A::Update), {}},
        {"alarmThreshold", "POST", "delete", bindTo(&A::Delete), {}},
        {"alarmThreshold", "POST", "deleteByIds", bindTo(&A::DeleteByIds), {}},
        {"systemConfig", "GET", "query", bindTo(&S::Query), read},
        {"systemConfig", "POST", "add", bindTo(&S::Add), {}},
        {"systemConfig", "POST", "update", bindTo(&S::Update), {}},
        {"alarm", "GET", "queryByDevice/:deviceCode", bindTo(&L::QueryByDevice), read},
        {"alarm", "POST", "queryByPage", bindTo(&L::QueryByPage), read},
        {"alarm", "POST", "delete", bindTo(&L::Delete), {}},
        {"config", "POST", "import", bindTo(&C::ImportConfig), upload},
        {"config", "GET", "queryRecord/:id", bindTo(&C::QueryRecord), read},
    };
}

// Scans the whole table for one group, which keeps the table's order within that group. The name
// must match exactly; a name without rows would open a group with no routes.
void registerGroup(Engine& engine, std::string_view group) {
    auto g = engine.Group(group);
    for (const auto& row : RouteTable())
        if (row.group == group) g.Handle(row.method, row.path, row.handler, row.options);
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
    // Built on the first call, and the language guarantees that this happens once even when
    // several threads arrive together. The table is const, so references and views taken from its
    // rows stay valid while the program runs.
    static const std::vector<RouteRow> table = buildTable();
    return table;
}

void InitApiRouters(Engine& engine) {
    // The profiling routes are mounted directly and do not appear in RouteTable.
    platform::pprof::Mount(engine.Group("debug").Group("pprof"));
    // The groups in the order of their first rows.
    std::vector<std::string_view> groups;
    // Takes a group name at its first row only: rows of pi, pi, deviceModel, pi give pi,
    // deviceModel. Without the search a group would be registered once per row.
    for (const auto& row : RouteTable())
        if (std::find(groups.begin(), groups.end(), row.group) == groups.end()) groups.push_back(row.group);
    for (auto group : groups) registerGroup(engine, group);
}

void InstallRouteHooks() {
    // A handler thread with more requests waiting keeps its last read transaction open for the
    // next one; it ends after the thread's last task in a row.
    platform::orm::KeepReadsWhile(&platform::http::Executor::TasksWaitingHere);
    // The flag is inverted: EndHeldReads gets false while this thread has more tasks waiting and
    // true after the last one.
    platform::http::Executor::SetAfterTask([](bool more_waiting) { platform::orm::EndHeldReads(!more_waiting); });
    auto& hooks = initialize::Routes();
    hooks.Ping = bindTo(&api::pingApi::Ping);
    // Only stored here; the API routes are registered later, when the hook is called with an
    // engine.
    hooks.ApiRouters = InitApiRouters;
    api::InstallImportConfig();
}

}  // namespace ranvex::router
