#include "router/router.h"

#include "api/api.h"
#include "initialize/router.h"
#include "platform/http/executor.h"
#include "platform/orm/database.h"
#include "platform/pprof/pprof.h"
#ifdef RANVEX_HAVE_IMPORT_CONFIG
#include "api/import/import_config.h"
#endif

namespace ranvex::router {

namespace {

using platform::http::Context;
using platform::http::Engine;

template <class Api>
platform::http::Handler bindTo(const Api& api, void (Api::*method)(Context&) const) {
    return [&api, method](Context& c) { (api.*method)(c); };
}

std::vector<RouteRow> buildTable() {
    const auto& h = api::ApiHandlers();
    const auto& pi = h.ProtocolInstanceApi;
    const auto& dm = h.DeviceModelApi;
    const auto& dev = h.DeviceApi;
    const auto& pt = h.PointApi;
    const auto& th = h.AlarmThresholdApi;
    const auto& sc = h.SystemConfigApi;
    const auto& al = h.AlarmApi;
    const auto& cf = h.ConfigFileApi;
    using P = api::protocolInstanceApi;
    using M = api::deviceModelApi;
    using D = api::deviceApi;
    using T = api::pointApi;
    using A = api::alarmThresholdApi;
    using S = api::systemConfigApi;
    using L = api::alarmApi;
    using C = api::configFileApi;
    platform::http::RouteOptions upload{platform::http::kUploadBodyLimit};
    // Handlers that only read stored rows run on the store workers; the others (writes, which
    // may wait for a long import's transaction, and everything that reaches running
    // collection) stay on the handler threads.
    platform::http::RouteOptions read{platform::http::kDefaultBodyLimit, platform::http::RunOn::Store};
    return {
        {"pi", "GET", "query/:id", bindTo(pi, &P::Query), read},
        {"pi", "POST", "queryAll", bindTo(pi, &P::QueryAll), read},
        {"pi", "POST", "add", bindTo(pi, &P::Add), {}},
        {"pi", "POST", "update", bindTo(pi, &P::Update), {}},
        {"pi", "POST", "delete", bindTo(pi, &P::Delete), {}},
        {"pi", "POST", "start", bindTo(pi, &P::Start), {}},
        {"pi", "POST", "stop", bindTo(pi, &P::Stop), {}},
        {"pi", "POST", "restart", bindTo(pi, &P::Restart), {}},
        {"pi", "GET", "enable/:code", bindTo(pi, &P::Enable), {}},
        {"pi", "GET", "disable/:code", bindTo(pi, &P::Disable), {}},
        {"pi", "POST", "writeData", bindTo(pi, &P::WriteData), {}},
        {"deviceModel", "GET", "query/:id", bindTo(dm, &M::Query), read},
        {"deviceModel", "POST", "queryByPage", bindTo(dm, &M::QueryByPage), read},
        {"deviceModel", "GET", "queryByProtocol/:protocol", bindTo(dm, &M::QueryByProtocol), read},
        {"deviceModel", "POST", "add", bindTo(dm, &M::Add), {}},
        {"deviceModel", "POST", "update", bindTo(dm, &M::Update), {}},
        {"deviceModel", "POST", "delete", bindTo(dm, &M::Delete), {}},
        {"device", "GET", "query/:id", bindTo(dev, &D::Query), read},
        {"device", "GET", "queryByPi/:piCode", bindTo(dev, &D::QueryByPi), read},
        {"device", "POST", "add", bindTo(dev, &D::Add), {}},
        {"device", "POST", "update", bindTo(dev, &D::Update), {}},
        {"device", "POST", "delete", bindTo(dev, &D::Delete), {}},
        {"device", "GET", "refreshConfig/:code", bindTo(dev, &D::RefreshDeviceConfig), {}},
        {"device", "GET", "enable/:id", bindTo(dev, &D::Enable), {}},
        {"device", "GET", "disable/:id", bindTo(dev, &D::Disable), {}},
        {"point", "GET", "query/:id", bindTo(pt, &T::Query), read},
        {"point", "POST", "queryByModelOrDeviceCode", bindTo(pt, &T::QueryByModelOrDeviceCode), read},
        {"point", "POST", "queryByParams", bindTo(pt, &T::QueryByParams), read},
        {"point", "POST", "add", bindTo(pt, &T::Add), {}},
        {"point", "POST", "update", bindTo(pt, &T::Update), {}},
        {"point", "POST", "delete", bindTo(pt, &T::Delete), {}},
        {"point", "POST", "deleteByIds", bindTo(pt, &T::DeleteByIds), {}},
        {"alarmThreshold", "GET", "query/:id", bindTo(th, &A::Query), read},
        {"alarmThreshold", "POST", "queryByModelOrDeviceCode", bindTo(th, &A::QueryByModelOrDeviceCode), read},
        {"alarmThreshold", "POST", "queryByParams", bindTo(th, &A::QueryByParams), read},
        {"alarmThreshold", "POST", "add", bindTo(th, &A::Add), {}},
        {"alarmThreshold", "POST", "update", bindTo(th, &A::Update), {}},
        {"alarmThreshold", "POST", "delete", bindTo(th, &A::Delete), {}},
        {"alarmThreshold", "POST", "deleteByIds", bindTo(th, &A::DeleteByIds), {}},
        {"systemConfig", "GET", "query", bindTo(sc, &S::Query), read},
        {"systemConfig", "POST", "add", bindTo(sc, &S::Add), {}},
        {"systemConfig", "POST", "update", bindTo(sc, &S::Update), {}},
        {"alarm", "GET", "queryByDevice/:deviceCode", bindTo(al, &L::QueryByDevice), read},
        {"alarm", "POST", "queryByPage", bindTo(al, &L::QueryByPage), read},
        {"alarm", "POST", "delete", bindTo(al, &L::Delete), {}},
        {"config", "POST", "import", bindTo(cf, &C::ImportConfig), upload},
        {"config", "GET", "queryRecord/:id", bindTo(cf, &C::QueryRecord), read},
    };
}

void registerGroup(Engine& engine, std::string_view group) {
    auto g = engine.Group(group);
    for (const auto& row : RouteTable())
        if (row.group == group) g.Handle(row.method, row.path, row.handler, row.options);
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
    static const std::vector<RouteRow> table = buildTable();
    return table;
}

void pprofRouter::InitRouter(Engine& engine) const { platform::pprof::Mount(engine.Group("debug").Group("pprof")); }
void protocolInstanceRouter::InitRouter(Engine& engine) const { registerGroup(engine, "pi"); }
void deviceModelRouter::InitRouter(Engine& engine) const { registerGroup(engine, "deviceModel"); }
void deviceRouter::InitRouter(Engine& engine) const { registerGroup(engine, "device"); }
void pointRouter::InitRouter(Engine& engine) const { registerGroup(engine, "point"); }
void alarmThresholdRouter::InitRouter(Engine& engine) const { registerGroup(engine, "alarmThreshold"); }
void systemConfigRouter::InitRouter(Engine& engine) const { registerGroup(engine, "systemConfig"); }
void alarmRouter::InitRouter(Engine& engine) const { registerGroup(engine, "alarm"); }
void configFileRouter::InitRouter(Engine& engine) const { registerGroup(engine, "config"); }

const routerGroups& Routers() {
    static const routerGroups routers{};
    return routers;
}

void InitApiRouters(Engine& engine) {
    const auto& r = Routers();
    r.PprofRouter.InitRouter(engine);
    r.ProtocolInstanceRouter.InitRouter(engine);
    r.DeviceModelRouter.InitRouter(engine);
    r.DeviceRouter.InitRouter(engine);
    r.PointRouter.InitRouter(engine);
    r.AlarmThresholdRouter.InitRouter(engine);
    r.SystemConfigRouter.InitRouter(engine);
    r.AlarmRouter.InitRouter(engine);
    r.ConfigFileRouter.InitRouter(engine);
}

void InstallRouteHooks() {
    // A handler thread with more requests waiting keeps its last read transaction open for the
    // next one; it ends after the thread's last task in a row.
    platform::orm::KeepReadsWhile(&platform::http::Executor::TasksWaitingHere);
    platform::http::Executor::SetAfterTask([](bool more_waiting) { platform::orm::EndHeldReads(!more_waiting); });
    auto& hooks = initialize::Routes();
    const auto& ping = api::ApiHandlers().PingApi;
    hooks.Ping = [&ping](Context& c) { ping.Ping(c); };
    hooks.ApiRouters = InitApiRouters;
#ifdef RANVEX_HAVE_IMPORT_CONFIG
    api::InstallImportConfig();
#endif
}

}  // namespace ranvex::router
