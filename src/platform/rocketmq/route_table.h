#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/route.h"

namespace ranvex::platform::rocketmq {

// A producer's routes: cached per topic, looked up from the name servers in turn, each
// request within the lookup time-out. A topic the name servers do not know yet is sent on the
// route of the default topic (the broker then creates it), a second lookup with a time-out of
// its own. A route that comes is kept, however long after the sends that asked for it gave
// up. Failed lookups are written as one failure line ("route lookup failed"); a refused route
// once until one is taken again.
class RouteTable {
public:
    using RouteCallback = std::function<void(Result<std::shared_ptr<const PublishInfo>>)>;

    // changed runs, without a lock of this table held, when a route was taken or a topic is
    // to be refreshed: the producer then greets new brokers and refreshes.
    RouteTable(RemotingClient& remoting, std::vector<std::string> nameServers, Clock::duration lookupTimeout,
               std::function<void()> changed);

    // The cached route of the topic, or one looked up; one lookup per topic at a time, shared
    // by every send waiting for it. done runs once, on any thread, also at once: with the
    // route, or with a Timeout when the deadline comes first (Closed once the client
    // stopped). A lookup that had no answer fails with Timeout too, never Unanswered: no
    // message went with it.
    void With(const std::string& topic, Clock::time_point deadline, RouteCallback done);
    std::shared_ptr<const PublishInfo> Cached(const std::string& topic);
    void RequestRefresh(const std::string& topic);

    // For the maintenance thread, which may wait: the topics due for a refresh (those asked
    // for, and every known one when all), and a refresh of one (a failed one keeps the route).
    bool RefreshAsked();
    std::set<std::string> TakeDue(bool all);
    void Refresh(const std::string& topic);
    // The master addresses of every cached route.
    std::set<std::string> Masters();

    void Succeeded() { failures_.Succeeded(); }
    void Flush() { failures_.Flush(); }

private:
    using InfoCallback = std::function<void(Result<PublishInfo>)>;
    using RouteDataCallback = std::function<void(Result<TopicRouteData>)>;
    struct Fetch;
    struct Waiter;

    // Ends the lookup of the topic under way: the route is kept, and the waiters still waiting
    // take the outcome.
    void settle(const std::string& topic, Result<PublishInfo> info);
    void lookUp(const std::string& topic, InfoCallback done);
    void fetch(const std::string& topic, RouteDataCallback done);
    void fetchNext(const std::shared_ptr<Fetch>& f);
    void noteRoute(const std::string& topic, const std::string& nameServer, const Result<TopicRouteData>& route);

    RemotingClient& remoting_;
    const std::vector<std::string> nameServers_;
    const Clock::duration lookupTimeout_;  // of one request to a name server
    const std::function<void()> changed_;
    std::atomic<std::size_t> nameServerIndex_{0};

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const PublishInfo>> routes_;  // guarded by mu_
    std::set<std::string> stale_;                                        // guarded by mu_
    std::set<std::string> refused_;  // guarded by mu_: topics whose last route was refused, logged
    std::map<std::string, std::vector<std::shared_ptr<Waiter>>> lookups_;  // guarded by mu_: sends awaiting a route

    FailureLine failures_;
};

}  // namespace ranvex::platform::rocketmq
