#include "platform/rocketmq/producer.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/route.h"
#include "platform/rocketmq/send_queue.h"

namespace ranvex::platform::rocketmq {
namespace {

constexpr const char* kDefaultTopic = "TBW102";
constexpr int kDefaultTopicQueueNums = 4;
constexpr char kNameValueSeparator = '\x01';
constexpr char kPropertySeparator = '\x02';

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

std::string newClientId() {
    static std::atomic<int> instances{0};
    return hostName() + "@" + std::to_string(getpid()) + "#" + std::to_string(instances.fetch_add(1));
}

// 16 bytes as 32 hex digits: random prefix, process id, random prefix, time,
// counter; unique per message like the keys of other clients.
class UniqKeys {
public:
    UniqKeys() {
        std::random_device rd;
        std::snprintf(prefix_, sizeof prefix_, "%08X%04X%08X", static_cast<unsigned>(rd()),
                      static_cast<unsigned>(getpid()) & 0xFFFFu, static_cast<unsigned>(rd()));
    }
    std::string Next() {
        // The low 32 bits of the epoch milliseconds; no time-zone lookup on the send path.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%08X%04X", prefix_, static_cast<unsigned>(ms & 0xFFFFFFFF),
                      static_cast<unsigned>(counter_.fetch_add(1)) & 0xFFFFu);
        return buf;
    }

private:
    char prefix_[24] = {};
    std::atomic<uint32_t> counter_{0};
};

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class DefaultProducer final : public Producer {
public:
    explicit DefaultProducer(ProducerOptions o)
        : opts_(std::move(o)),
          clientId_(newClientId()),
          remoting_(std::make_unique<RemotingClient>()),
          queue_(SendQueue::Options{.senders = opts_.senders,
                                    .maxMessages = opts_.maxQueuedMessages,
                                    .maxBytes = opts_.maxQueuedBytes},
                 [this](const Message& m) { return SendSync(m); }) {}

    ~DefaultProducer() override { Shutdown(); }

    Result<void> Start() override {
        std::lock_guard lock(stateMu_);
        if (state_ == State::Running) return Fail(ErrorKind::Conflict, "producer already started");
        if (state_ == State::Stopped) return Fail(ErrorKind::Closed, "producer has been shut down");
        if (auto senders = queue_.Start(); !senders) return senders;
        try {
            maintenance_ = std::thread([this] { maintain(); });
        } catch (const std::system_error& e) {
            return Fail(ErrorKind::Generic, std::string("start producer: ") + e.what());
        }
        state_ = State::Running;
        GetClientLogger()->Info("producer started", {{"group", opts_.groupName}, {"clientID", clientId_}});
        return {};
    }

    void Shutdown() override {
        State prev;
        {
            std::lock_guard lock(stateMu_);
            prev = state_;
            if (prev == State::Stopped) return;
            state_ = State::Stopped;
        }
        wake_.notify_all();
        // What waits is dropped; the sends under way end with Closed at once, so a
        // stalled broker holds nobody here.
        queue_.Close();
        remoting_->Abort(Error{ErrorKind::Closed, "producer shut down"});
        queue_.Join();
        if (maintenance_.joinable()) maintenance_.join();
        if (prev == State::Running) {
            for (const auto& addr : knownMasters()) {
                RemotingCommand req;
                req.code = kUnregisterClient;
                req.extFields = {{"clientID", clientId_}, {"producerGroup", opts_.groupName}};
                (void)remoting_->InvokeOneway(addr, std::move(req));
            }
        }
        remoting_->Close();
        if (prev == State::Running) GetClientLogger()->Info("producer shut down", {{"group", opts_.groupName}});
    }

    Result<void> Enqueue(Message msg, std::string_view orderKey, SendCallback done) override {
        if (msg.topic.empty()) return Fail(ErrorKind::Invalid, "message topic is empty");
        if (auto props = encodeProperties(msg.properties); !props) return std::unexpected(props.error());
        if (auto s = currentState(); s != State::Running) {
            return Fail(ErrorKind::Closed, s == State::Created ? "producer not started" : "producer shut down");
        }
        if (!queue_.Push(std::move(msg), orderKey, std::move(done))) return Fail(ErrorKind::Closed, "producer shut down");
        return {};
    }

    Result<SendResult> SendSync(const Message& msg) override {
        if (msg.topic.empty()) return Fail(ErrorKind::Invalid, "message topic is empty");
        auto props = encodeProperties(msg.properties);
        if (!props) return std::unexpected(props.error());
        if (auto s = currentState(); s != State::Running) {
            return Fail(ErrorKind::Closed, s == State::Created ? "producer not started" : "producer shut down");
        }
        const auto deadline = Clock::now() + opts_.sendTimeout;
        std::string uniqKey = uniqKeys_.Next();
        *props += std::string("UNIQ_KEY") + kNameValueSeparator + uniqKey + kPropertySeparator;
        *props += std::string("WAIT") + kNameValueSeparator + "true" + kPropertySeparator;

        auto info = publishInfo(msg.topic, deadline);
        if (!info) return std::unexpected(info.error());

        const int attempts = std::max(0, opts_.retries) + 1;
        std::string lastBroker;
        Error lastErr{ErrorKind::Generic, "send not attempted"};
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (currentState() != State::Running) return Fail(ErrorKind::Closed, "producer shut down");
            if (Clock::now() >= deadline) {
                return Fail(ErrorKind::Timeout, "send to topic " + msg.topic + " timed out: " + lastErr.message);
            }
            if (attempt > 0) {
                if (auto fresh = cachedInfo(msg.topic)) *info = fresh;
            }
            const MessageQueue mq = selectQueue(**info, lastBroker);
            lastBroker = mq.brokerName;
            auto addr = (*info)->masters.find(mq.brokerName);
            if (addr == (*info)->masters.end()) {
                lastErr = Error{ErrorKind::NotFound, "no master of broker " + mq.brokerName};
                requestRefresh(msg.topic);
                continue;
            }
            RemotingCommand req;
            req.code = kSendMessage;
            req.extFields = {
                {"producerGroup", opts_.groupName},
                {"topic", msg.topic},
                {"defaultTopic", kDefaultTopic},
                {"defaultTopicQueueNums", std::to_string(kDefaultTopicQueueNums)},
                {"queueId", std::to_string(mq.queueId)},
                {"sysFlag", "0"},
                {"bornTimestamp", std::to_string(nowMillis())},
                {"flag", "0"},
                {"properties", *props},
                {"reconsumeTimes", "0"},
                {"unitMode", "false"},
                {"batch", "false"},
            };
            req.body = msg.body;
            auto answer = remoting_->Invoke(addr->second, std::move(req), deadline);
            if (answer && answer->code == kSuccess) return sendResult(*answer, mq, uniqKey);
            if (answer) {
                lastErr = Error{ErrorKind::Protocol, "broker " + mq.brokerName + " answered code " +
                                                         std::to_string(answer->code) + ": " + answer->remark};
            } else {
                lastErr = answer.error();
                if (lastErr.kind == ErrorKind::Closed && currentState() != State::Running) return Fail(lastErr);
            }
            GetClientLogger()->Warning("send message failed", {{"topic", msg.topic},
                                                               {"broker", mq.brokerName},
                                                               {"queueId", std::to_string(mq.queueId)},
                                                               {"attempt", std::to_string(attempt + 1)},
                                                               {"error", lastErr.message}});
            requestRefresh(msg.topic);
        }
        return Fail(lastErr);
    }

private:
    enum class State { Created, Running, Stopped };

    State currentState() {
        std::lock_guard lock(stateMu_);
        return state_;
    }

    static Result<std::string> encodeProperties(const std::vector<std::pair<std::string, std::string>>& props) {
        std::string out;
        for (const auto& [k, v] : props) {
            auto bad = [](const std::string& s) {
                return s.find(kNameValueSeparator) != std::string::npos || s.find(kPropertySeparator) != std::string::npos;
            };
            if (k.empty() || bad(k) || bad(v)) return Fail(ErrorKind::Invalid, "invalid message property \"" + k + "\"");
            out += k;
            out += kNameValueSeparator;
            out += v;
            out += kPropertySeparator;
        }
        return out;
    }

    static SendResult sendResult(const RemotingCommand& answer, const MessageQueue& mq, const std::string& uniqKey) {
        SendResult r;
        r.msgId = uniqKey;
        r.brokerName = mq.brokerName;
        r.queueId = mq.queueId;
        auto field = [&](const char* k) {
            auto it = answer.extFields.find(k);
            return it == answer.extFields.end() ? std::string() : it->second;
        };
        r.offsetMsgId = field("msgId");
        try {
            if (auto q = field("queueId"); !q.empty()) r.queueId = std::stoi(q);
            if (auto o = field("queueOffset"); !o.empty()) r.queueOffset = std::stoll(o);
        } catch (const std::exception&) {
            // The message is stored; a malformed position is only not reported.
        }
        return r;
    }

    MessageQueue selectQueue(const PublishInfo& info, const std::string& lastBroker) {
        const size_t n = info.queues.size();
        if (!lastBroker.empty()) {
            for (size_t i = 0; i < n; ++i) {
                const auto& q = info.queues[queueIndex_.fetch_add(1) % n];
                if (q.brokerName != lastBroker) return q;
            }
        }
        return info.queues[queueIndex_.fetch_add(1) % n];
    }

    std::shared_ptr<const PublishInfo> cachedInfo(const std::string& topic) {
        std::lock_guard lock(routeMu_);
        auto it = routes_.find(topic);
        return it == routes_.end() ? nullptr : it->second;
    }

    Result<std::shared_ptr<const PublishInfo>> publishInfo(const std::string& topic, Clock::time_point deadline) {
        if (auto cached = cachedInfo(topic); cached && !cached->queues.empty()) return cached;
        auto info = lookUp(topic, deadline);
        if (!info) return std::unexpected(info.error());
        if (info->queues.empty()) return Fail(ErrorKind::NotFound, "no writable queue of topic " + topic);
        auto shared = std::make_shared<const PublishInfo>(std::move(*info));
        {
            std::lock_guard lock(routeMu_);
            routes_[topic] = shared;
        }
        poke();  // heartbeat to brokers not yet greeted
        return shared;
    }

    // The route of the topic, or of the default topic when the name servers do not
    // know it yet (the broker then creates the topic on the first message).
    Result<PublishInfo> lookUp(const std::string& topic, Clock::time_point deadline) {
        auto route = fetchRoute(topic, deadline);
        if (route) return BuildPublishInfo(topic, *route);
        if (route.error().kind != ErrorKind::NotFound) return std::unexpected(route.error());
        auto fallback = fetchRoute(kDefaultTopic, deadline);
        if (!fallback) return Fail(ErrorKind::NotFound, "no route of topic " + topic);
        return BuildPublishInfo(topic, *fallback, kDefaultTopicQueueNums);
    }

    // Asks the name servers in turn, each within its share of the time left.
    Result<TopicRouteData> fetchRoute(const std::string& topic, Clock::time_point deadline) {
        const size_t n = opts_.nameServers.size();
        Error lastErr{ErrorKind::Connect, "no name server answered"};
        for (size_t i = 0; i < n; ++i) {
            auto now = Clock::now();
            if (now >= deadline) break;
            auto slice = std::min(deadline, now + (deadline - now) / static_cast<int>(n - i));
            size_t seen = nameServerIndex_.load();
            const auto& addr = opts_.nameServers[seen % n];
            RemotingCommand req;
            req.code = kGetRouteInfoByTopic;
            req.extFields = {{"topic", topic}};
            auto answer = remoting_->Invoke(addr, std::move(req), slice);
            if (answer) {
                if (answer->code == kSuccess) {
                    auto route = ParseTopicRouteData(answer->body);
                    if (!route) {
                        GetClientLogger()->Warning("bad route data", {{"nameServer", addr}, {"topic", topic}});
                    }
                    return route;
                }
                if (answer->code == kTopicNotExist) {
                    return Fail(ErrorKind::NotFound, "topic " + topic + " not known to name server " + addr);
                }
                lastErr = Error{ErrorKind::Protocol, "name server " + addr + " answered code " +
                                                         std::to_string(answer->code) + ": " + answer->remark};
            } else {
                lastErr = answer.error();
                if (lastErr.kind == ErrorKind::Closed) return std::unexpected(lastErr);
            }
            GetClientLogger()->Warning("route lookup failed", {{"nameServer", addr}, {"topic", topic},
                                                               {"error", lastErr.message}});
            nameServerIndex_.compare_exchange_strong(seen, seen + 1);  // next caller starts at the next one
        }
        return std::unexpected(lastErr);
    }

    void requestRefresh(const std::string& topic) {
        {
            std::lock_guard lock(routeMu_);
            staleTopics_.insert(topic);
        }
        poke();
    }

    // Wakes the maintenance thread; taking stateMu_ first keeps the wake from
    // falling between its test and its wait.
    void poke() {
        { std::lock_guard lock(stateMu_); }
        wake_.notify_all();
    }

    std::set<std::string> knownMasters() {
        std::set<std::string> out;
        std::lock_guard lock(routeMu_);
        for (const auto& [_, info] : routes_) {
            for (const auto& [__, addr] : info->masters) out.insert(addr);
        }
        return out;
    }

    void heartbeat(const std::string& addr) {
        nlohmann::json body = {{"clientID", clientId_},
                               {"producerDataSet", nlohmann::json::array({{{"groupName", opts_.groupName}}})},
                               {"consumerDataSet", nlohmann::json::array()}};
        RemotingCommand req;
        req.code = kHeartBeat;
        req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto answer = remoting_->Invoke(addr, std::move(req), Clock::now() + opts_.sendTimeout);
        if (!answer || answer->code != kSuccess) {
            GetClientLogger()->Warning("heartbeat to broker failed",
                                       {{"broker", addr},
                                        {"error", answer ? "code " + std::to_string(answer->code) + ": " + answer->remark
                                                         : answer.error().message}});
        }
    }

    void refresh(const std::string& topic) {
        auto info = lookUp(topic, Clock::now() + opts_.sendTimeout);
        if (!info || info->queues.empty()) return;  // keep the route we have
        std::lock_guard lock(routeMu_);
        routes_[topic] = std::make_shared<const PublishInfo>(std::move(*info));
    }

    // Refreshes routes periodically and on request, and keeps the brokers told
    // about this producer; runs until Shutdown.
    void maintain() {
        auto nextRefresh = Clock::now() + opts_.routeRefreshPeriod;
        auto nextHeartbeat = Clock::now() + opts_.heartbeatPeriod;
        std::set<std::string> greeted;
        for (;;) {
            std::set<std::string> topics;
            bool allBrokers = false;
            {
                std::unique_lock lock(stateMu_);
                wake_.wait_until(lock, std::min(nextRefresh, nextHeartbeat), [&] {
                    if (state_ == State::Stopped) return true;
                    std::lock_guard rl(routeMu_);
                    if (!staleTopics_.empty()) return true;
                    for (const auto& [_, info] : routes_) {
                        for (const auto& [__, addr] : info->masters) {
                            if (!greeted.contains(addr)) return true;
                        }
                    }
                    return false;
                });
                if (state_ == State::Stopped) return;
            }
            auto now = Clock::now();
            {
                std::lock_guard rl(routeMu_);
                topics.swap(staleTopics_);
                if (now >= nextRefresh) {
                    for (const auto& [t, _] : routes_) topics.insert(t);
                    nextRefresh = now + opts_.routeRefreshPeriod;
                }
            }
            if (now >= nextHeartbeat) {
                allBrokers = true;
                nextHeartbeat = now + opts_.heartbeatPeriod;
            }
            for (const auto& t : topics) {
                if (currentState() == State::Stopped) return;
                refresh(t);
            }
            for (const auto& addr : knownMasters()) {
                if (currentState() == State::Stopped) return;
                if (!allBrokers && greeted.contains(addr)) continue;
                greeted.insert(addr);
                heartbeat(addr);
            }
        }
    }

    const ProducerOptions opts_;
    const std::string clientId_;
    const std::unique_ptr<RemotingClient> remoting_;
    UniqKeys uniqKeys_;
    std::atomic<uint32_t> queueIndex_{0};
    std::atomic<size_t> nameServerIndex_{0};

    std::mutex stateMu_;
    State state_ = State::Created;  // guarded by stateMu_
    std::condition_variable wake_;  // waits on stateMu_
    std::thread maintenance_;       // started by Start, joined by Shutdown

    std::mutex routeMu_;  // taken after stateMu_ when both are held
    std::map<std::string, std::shared_ptr<const PublishInfo>> routes_;  // guarded by routeMu_
    std::set<std::string> staleTopics_;                                   // guarded by routeMu_

    SendQueue queue_;  // declared last: its senders use everything above
};

}  // namespace

Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options) {
    if (options.nameServers.empty()) return Fail(ErrorKind::Invalid, "no name server given");
    for (const auto& ns : options.nameServers) {
        if (auto hp = ParseHostPort(ns); !hp) return std::unexpected(hp.error());
    }
    if (options.groupName.empty()) return Fail(ErrorKind::Invalid, "producer group is empty");
    if (options.retries < 0) options.retries = 0;
    if (options.sendTimeout <= std::chrono::milliseconds::zero()) return Fail(ErrorKind::Invalid, "send time-out must be positive");
    try {
        return std::shared_ptr<Producer>(std::make_shared<DefaultProducer>(std::move(options)));
    } catch (const std::system_error& e) {
        return Fail(ErrorKind::Generic, std::string("create producer: ") + e.what());
    }
}

}  // namespace ranvex::platform::rocketmq
