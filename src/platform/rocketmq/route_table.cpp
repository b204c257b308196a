#include "platform/rocketmq/route_table.h"

#include <future>

#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/send_request.h"

namespace ranvex::platform::rocketmq {

struct RouteTable::Fetch {
    RemotingCommand req;
    Clock::time_point deadline;
    std::size_t tried = 0;
    Error lastErr{ErrorKind::Connect, "no name server answered"};
    RouteDataCallback done;
};

RouteTable::RouteTable(RemotingClient& remoting, std::vector<std::string> nameServers, std::function<void()> changed)
    : remoting_(remoting),
      nameServers_(std::move(nameServers)),
      changed_(std::move(changed)),
      failures_([](const log::Fields& f) { GetClientLogger()->Warning("route lookup failed", f); }) {}

std::shared_ptr<const PublishInfo> RouteTable::Cached(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(topic);
    return it == routes_.end() ? nullptr : it->second;
}

void RouteTable::With(const std::string& topic, Clock::time_point deadline, RouteCallback done) {
    std::shared_ptr<const PublishInfo> cached;
    {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(topic); it != routes_.end() && !it->second->queues.empty()) {
            cached = it->second;
        } else {
            auto& waiters = lookups_[topic];
            waiters.push_back(std::move(done));
            if (waiters.size() > 1) return;
        }
    }
    if (cached) return done(std::move(cached));
    lookUp(topic, deadline, [this, topic](Result<PublishInfo> info) {
        Result<std::shared_ptr<const PublishInfo>> route = std::unexpected(Error{});
        if (!info) {
            route = std::unexpected(info.error());
        } else if (info->queues.empty()) {
            route = Fail(ErrorKind::NotFound, "no writable queue of topic " + topic);
        } else {
            route = std::make_shared<const PublishInfo>(std::move(*info));
        }
        std::vector<RouteCallback> waiters;
        {
            std::lock_guard lock(mu_);
            if (route) routes_[topic] = *route;
            waiters.swap(lookups_[topic]);
            lookups_.erase(topic);
        }
        if (route) changed_();  // heartbeat to brokers not yet greeted
        for (auto& w : waiters) w(route);
    });
}

void RouteTable::RequestRefresh(const std::string& topic) {
    {
        std::lock_guard lock(mu_);
        stale_.insert(topic);
    }
    changed_();
}

bool RouteTable::RefreshAsked() {
    std::lock_guard lock(mu_);
    return !stale_.empty();
}

std::set<std::string> RouteTable::TakeDue(bool all) {
    std::set<std::string> topics;
    std::lock_guard lock(mu_);
    topics.swap(stale_);
    if (all) {
        for (const auto& [t, _] : routes_) topics.insert(t);
    }
    return topics;
}

void RouteTable::Refresh(const std::string& topic, Clock::time_point deadline) {
    auto outcome = std::make_shared<std::promise<Result<PublishInfo>>>();
    auto fut = outcome->get_future();
    lookUp(topic, deadline, [outcome](Result<PublishInfo> r) { outcome->set_value(std::move(r)); });
    auto info = fut.get();
    if (!info || info->queues.empty()) return;  // keep the route we have
    std::lock_guard lock(mu_);
    routes_[topic] = std::make_shared<const PublishInfo>(std::move(*info));
}

std::set<std::string> RouteTable::Masters() {
    std::set<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& [_, info] : routes_) {
        for (const auto& [__, addr] : info->masters) out.insert(addr);
    }
    return out;
}

// The route of the topic, or of the default topic when the name servers do not know it yet.
void RouteTable::lookUp(const std::string& topic, Clock::time_point deadline, InfoCallback done) {
    fetch(topic, deadline, [this, topic, deadline, done](Result<TopicRouteData> route) {
        if (route) return done(BuildPublishInfo(topic, *route));
        if (route.error().kind != ErrorKind::NotFound) return done(std::unexpected(route.error()));
        fetch(kDefaultTopic, deadline, [topic, done](Result<TopicRouteData> fallback) {
            if (!fallback) return done(Fail(ErrorKind::NotFound, "no route of topic " + topic));
            done(BuildPublishInfo(topic, *fallback, kDefaultTopicQueueNums));
        });
    });
}

void RouteTable::fetch(const std::string& topic, Clock::time_point deadline, RouteDataCallback done) {
    auto f = std::make_shared<Fetch>();
    f->req.code = kGetRouteInfoByTopic;
    f->req.extFields = {{"topic", topic}};
    f->deadline = deadline;
    f->done = std::move(done);
    fetchNext(f);
}

void RouteTable::fetchNext(const std::shared_ptr<Fetch>& f) {
    const std::size_t n = nameServers_.size();
    auto now = Clock::now();
    if (f->tried >= n || now >= f->deadline) return f->done(std::unexpected(f->lastErr));
    auto slice = std::min(f->deadline, now + (f->deadline - now) / static_cast<int>(n - f->tried));
    std::size_t seen = nameServerIndex_.load();
    const std::string addr = nameServers_[seen % n];
    remoting_.InvokeAsync(addr, f->req, slice, [this, f, addr, seen](Result<RemotingCommand> answer) mutable {
        const std::string& topic = f->req.extFields["topic"];
        if (answer) {
            if (answer->code == kSuccess) {
                auto route = ParseTopicRouteData(answer->body);
                noteRoute(topic, addr, route);
                return f->done(std::move(route));
            }
            if (answer->code == kTopicNotExist) {
                return f->done(Fail(ErrorKind::NotFound, "topic " + topic + " not known to name server " + addr));
            }
            f->lastErr = Error{ErrorKind::Protocol, "name server " + addr + " answered code " +
                                                        std::to_string(answer->code) + ": " + answer->remark};
        } else {
            f->lastErr = answer.error();
            // A lookup carries no message: one that went out and had no answer leaves the send
            // a time-out, or, cut short by the shutdown, a Closed.
            if (f->lastErr.kind == ErrorKind::Unanswered) {
                f->lastErr.kind = remoting_.Stopped() ? ErrorKind::Closed : ErrorKind::Timeout;
            }
            // The producer is shutting down: nothing failed.
            if (f->lastErr.kind == ErrorKind::Closed || remoting_.Stopped()) return f->done(std::unexpected(f->lastErr));
        }
        failures_.Failed({{"nameServer", addr}, {"topic", topic}, {"error", f->lastErr.message}});
        nameServerIndex_.compare_exchange_strong(seen, seen + 1);  // next caller starts at the next one
        f->tried += 1;
        fetchNext(f);
    });
}

// A refused route is logged once, until a route of that topic is taken again: every send of
// the topic asks for it meanwhile.
void RouteTable::noteRoute(const std::string& topic, const std::string& nameServer, const Result<TopicRouteData>& route) {
    {
        std::lock_guard lock(mu_);
        if (route) {
            refused_.erase(topic);
            return;
        }
        if (!refused_.insert(topic).second) return;
    }
    GetClientLogger()->Error("bad route data",
                             {{"nameServer", nameServer}, {"topic", topic}, {"error", route.error().message}});
}

}  // namespace ranvex::platform::rocketmq
