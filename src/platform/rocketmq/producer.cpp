#include "platform/rocketmq/producer.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/rocketmq/message_id.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/route.h"
#include "platform/rocketmq/route_table.h"
#include "platform/rocketmq/send_queue.h"
#include "platform/rocketmq/send_request.h"

namespace ranvex::platform::rocketmq {
namespace {

// The first pause after a busy answer; each further one doubles it.
constexpr std::chrono::milliseconds kBusyPause{100};

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

std::string newClientId() {
    static std::atomic<int> instances{0};
    return hostName() + "@" + std::to_string(getpid()) + "#" + std::to_string(instances.fetch_add(1));
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class DefaultProducer final : public Producer {
public:
    explicit DefaultProducer(ProducerOptions o)
        : opts_(std::move(o)),
          clientId_(newClientId()),
          remoting_(std::make_unique<RemotingClient>(
              RemotingOptions{.frameTimeout = opts_.sendTimeout,
                              .silenceTimeout = opts_.sendTimeout,
                              .noAnswerTimeout = opts_.noAnswerTimeout})),
          queue_(SendQueue::Options{.maxMessages = opts_.maxQueuedMessages,
                                    .maxBytes = opts_.maxQueuedBytes,
                                    .maxInFlight = opts_.maxInFlight,
                                    .maxInFlightBytes = opts_.maxInFlightBytes},
                 [this](const std::vector<const Message*>& msgs, SendQueue::BatchCallback done) {
                     sendAsync(msgs, [this, n = msgs.size(), done = std::move(done)](const Result<SendResult>& r) {
                         if (!r) return done(std::unexpected(r.error()));
                         attemptFailures_.Succeeded();
                         routes_.Succeeded();
                         done(SplitResult(*r, n));
                     });
                 }) {}

    ~DefaultProducer() override { Shutdown(); }

    Result<void> Start() override {
        std::lock_guard lock(stateMu_);
        if (state_ == State::Running) return Fail(ErrorKind::Conflict, "producer already started");
        if (state_ != State::Created) return Fail(ErrorKind::Closed, "producer has been shut down");
        if (auto sender = queue_.Start(); !sender) return sender;
        try {
            maintenance_ = std::thread([this] { maintain(); });
        } catch (const std::system_error& e) {
            return Fail(ErrorKind::Generic, std::string("start producer: ") + e.what());
        }
        state_ = State::Running;
        GetClientLogger()->Info("producer started", {{"group", opts_.groupName}, {"clientID", clientId_}});
        return {};
    }

    void Shutdown() override { (void)shutdown(Ending::Drop); }

    void HandOverTo(const std::shared_ptr<Producer>& next) override {
        {
            std::lock_guard lock(stateMu_);
            if (state_ != State::Running) return;
            state_ = State::Draining;  // the sends under way go on
        }
        wake_.notify_all();  // the maintenance thread ends
        if (!next) return DropQueued(queue_.HandOver(nullptr, nullptr));
        auto waiting = queue_.HandOver([&next](const std::string& key) { next->HoldKey(key); },
                                       [next](const std::string& key) { next->ReleaseKey(key); });
        if (const auto refused = EnqueueAll(*next, std::move(waiting)); refused > 0) DropQueued({}, refused);
    }

    void FinishHandOver() override {
        if (currentState() != State::Draining) return;
        // Every send under way has a deadline within the send time-out; HurryHandOver may
        // end the wait sooner.
        (void)queue_.WaitSendsEnded(Clock::now() + opts_.sendTimeout + kDrainGrace);
        if (shutdown(hurried_.load() ? Ending::Exit : Ending::Keep)) DropQueued(queue_.Take());
    }

    void HurryHandOver(Clock::time_point deadline) override {
        hurried_.store(true);
        queue_.EndWaitsBy(deadline);
    }

    void HoldKey(const std::string& key) override { queue_.Hold(key); }
    void ReleaseKey(const std::string& key) override { queue_.Release(key); }

    Result<void> Enqueue(Message msg, std::string_view orderKey, SendCallback done) override {
        if (msg.topic.empty()) return Fail(ErrorKind::Invalid, "message topic is empty");
        auto props = EncodeProperties(msg.properties);  // checked as CheckMessage checks
        if (!props) return std::unexpected(props.error());
        if (auto running = refuseUnlessRunning(); !running) return running;
        if (msg.uniqKey.empty()) msg.uniqKey = uniqKeys_.Next();
        const bool alone = !FitsBatch(props->size() + SystemProperties(msg.uniqKey).size());
        if (!queue_.Push(std::move(msg), orderKey, std::move(done), alone)) return Fail(ErrorKind::Closed, "producer shut down");
        return {};
    }

    Result<SendResult> SendSync(const Message& msg) override {
        if (auto running = refuseUnlessRunning(); !running) return std::unexpected(running.error());
        Message keyed = msg;
        if (keyed.uniqKey.empty()) keyed.uniqKey = uniqKeys_.Next();
        auto outcome = std::make_shared<std::promise<Result<SendResult>>>();
        auto fut = outcome->get_future();
        sendAsync({&keyed}, [outcome](const Result<SendResult>& r) { outcome->set_value(r); });
        return fut.get();
    }

    void ShutdownAtExit(Clock::time_point deadline) override {
        // Nothing pushes any more: what waits goes out while the broker takes it.
        if (currentState() == State::Running) (void)queue_.WaitIdle(deadline);
        if (!shutdown(Ending::Exit)) return;
        DropQueued(queue_.Take());
        FlushFailureLines();  // the pushes' own lines too: their last sends have ended
    }

private:
    // Draining: after a hand-over the sends under way end; no new one starts.
    enum class State { Created, Running, Draining, Stopped };
    // How a shutdown treats what is queued: dropped; or kept, the sends under way cut short
    // and kept too, for Take (at the end of a hand-over, and at the process's end, which does
    // not take leave of the brokers).
    enum class Ending { Drop, Keep, Exit };

    // One message, or one batch, on its way: its attempts share one deadline and end in one
    // call of done.
    struct SendOp {
        std::string topic;
        SendRequest request;
        Clock::time_point deadline;
        int attempts = 1;
        int attempt = 0;  // attempts made
        int busyAnswers = 0;
        Clock::time_point sentAt;  // of the attempt under way
        std::string lastBroker;
        Error lastErr{ErrorKind::Generic, "send not attempted"};
        std::shared_ptr<const PublishInfo> info;
        SendCallback done;
    };

    // True when this call shut the producer down.
    bool shutdown(Ending ending) {
        State prev;
        {
            std::lock_guard lock(stateMu_);
            prev = state_;
            if (prev == State::Stopped) return false;
            // The queue first: a send that finds the producer stopped is then put back when
            // keeping, not failed.
            if (ending == Ending::Drop) {
                queue_.Close();
            } else {
                queue_.CloseKeeping();
            }
            state_ = State::Stopped;
        }
        wake_.notify_all();  // the maintenance thread ends
        // What is still under way ends with Closed at once, so a stalled broker holds nobody here.
        remoting_->Abort(Error{ErrorKind::Closed, "producer shut down"});
        queue_.Join();
        if (maintenance_.joinable()) maintenance_.join();
        const bool ran = prev == State::Running || prev == State::Draining;
        if (ran && ending != Ending::Exit) {
            for (const auto& addr : routes_.Masters()) {
                RemotingCommand req;
                req.code = kUnregisterClient;
                req.extFields = {{"clientID", clientId_}, {"producerGroup", opts_.groupName}};
                (void)remoting_->InvokeOneway(addr, std::move(req));
            }
        }
        remoting_->Close(ending != Ending::Exit);  // the process's end waits for no write
        attemptFailures_.Flush();
        routes_.Flush();
        heartbeatFailures_.Flush();
        if (ran) GetClientLogger()->Info("producer shut down", {{"group", opts_.groupName}});
        return true;
    }

    // Runs done once with the outcome, on the I/O thread or, when the messages are refused
    // at once, on the calling thread. Several messages (of one topic) go as one batch, whose
    // result names each message's key and the broker's ids joined by ",". The messages must
    // stay valid until done has run.
    void sendAsync(const std::vector<const Message*>& msgs, SendCallback done) {
        // A send the queue started just before a hand-over is one under way: it goes on.
        if (!sending()) return done(Fail(ErrorKind::Closed, "producer shut down"));
        auto request = BuildSendRequest(opts_.groupName, msgs);
        if (!request) return done(std::unexpected(request.error()));
        auto op = std::make_shared<SendOp>();
        op->topic = msgs.front()->topic;
        op->request = std::move(*request);
        op->deadline = Clock::now() + opts_.sendTimeout;
        op->attempts = std::max(0, opts_.retries) + 1;
        op->done = std::move(done);
        routes_.With(op->topic, op->deadline, [this, op](Result<std::shared_ptr<const PublishInfo>> info) {
            if (!info) return op->done(std::unexpected(info.error()));
            op->info = std::move(*info);
            attempt(op);
        });
    }

    void attempt(const std::shared_ptr<SendOp>& op) {
        for (;;) {
            if (!sending()) return op->done(Fail(ErrorKind::Closed, "producer shut down"));
            if (op->attempt >= op->attempts) return op->done(std::unexpected(op->lastErr));
            const auto now = Clock::now();
            if (now >= op->deadline) {
                return op->done(Fail(ErrorKind::Timeout, "send to topic " + op->topic + " timed out: " + op->lastErr.message));
            }
            if (op->attempt > 0) {
                if (auto fresh = routes_.Cached(op->topic)) op->info = fresh;
            }
            const MessageQueue mq = selectQueue(*op->info, op->lastBroker);
            auto addr = op->info->masters.find(mq.brokerName);
            if (addr == op->info->masters.end()) {
                op->attempt += 1;
                op->lastBroker = mq.brokerName;
                op->lastErr = Error{ErrorKind::NotFound, "no master of broker " + mq.brokerName};
                routes_.RequestRefresh(op->topic);
                continue;
            }
            // An attempt that cannot be answered in the time left is not made: its answer
            // would come after the send has failed, stored or not.
            if (const auto pace = paceOf(addr->second); op->deadline - now < pace) {
                return op->done(Fail(ErrorKind::Timeout, "send to topic " + op->topic + " timed out: " +
                                                             std::to_string(millis(op->deadline - now)) + " ms left, broker " +
                                                             mq.brokerName + " answers in about " +
                                                             std::to_string(millis(pace)) + " ms" +
                                                             (op->attempt > 0 ? "; " + op->lastErr.message : "")));
            }
            op->attempt += 1;
            op->lastBroker = mq.brokerName;
            RemotingCommand req = op->request.req;
            req.body = op->request.body;
            SetAttemptFields(req, op->request.batch, mq.queueId, nowMillis());
            op->sentAt = now;
            remoting_->InvokeAsync(addr->second, std::move(req), op->deadline,
                                   [this, op, mq, broker = addr->second](Result<RemotingCommand> answer) {
                                       if (answer) notePace(broker, Clock::now() - op->sentAt);
                                       onAnswer(op, mq, std::move(answer));
                                   });
            return;
        }
    }

    void onAnswer(const std::shared_ptr<SendOp>& op, const MessageQueue& mq, Result<RemotingCommand> answer) {
        const AnswerCode* meaning = answer ? &MeaningOf(answer->code) : nullptr;
        if (meaning && meaning->meaning == AnswerMeaning::Stored) {
            return op->done(ResultOf(*answer, mq, op->request.uniqKey, meaning->status));
        }
        if (answer) {
            op->lastErr = Error{ErrorKind::Refused, "broker " + mq.brokerName + " answered code " +
                                                        std::to_string(answer->code) + ": " + answer->remark};
            if (meaning->meaning == AnswerMeaning::Refused) return op->done(std::unexpected(op->lastErr));
        } else {
            op->lastErr = answer.error();
            const ErrorKind kind = op->lastErr.kind;
            // Cut short by this producer's own shutdown: nothing failed at the broker.
            if ((kind == ErrorKind::Closed || kind == ErrorKind::Unanswered) && !sending()) {
                return op->done(std::unexpected(endOf(*op)));
            }
        }
        attemptFailures_.Failed({{"topic", op->topic},
                                 {"broker", mq.brokerName},
                                 {"queueId", std::to_string(mq.queueId)},
                                 {"attempt", std::to_string(op->attempt)},
                                 {"error", op->lastErr.message}});
        routes_.RequestRefresh(op->topic);
        // Written and not answered: the broker may have stored it, so it is not sent again.
        if (op->lastErr.kind == ErrorKind::Unanswered) return op->done(std::unexpected(endOf(*op)));
        if (meaning && meaning->meaning == AnswerMeaning::RetryAfterPause) return pauseThenAttempt(op);
        attempt(op);
    }

    // The failure a send ends with after its last attempt: an attempt that went out and had
    // no answer says so.
    static Error endOf(const SendOp& op) {
        if (op.lastErr.kind != ErrorKind::Unanswered) return op.lastErr;
        return Error{ErrorKind::Unanswered, "send to topic " + op.topic + ": " + op.lastErr.message + "; may be stored"};
    }

    // The next attempt after a pause that grows with each busy answer; none when the pause
    // would end past the send's deadline, as the attempt after it could not be answered.
    void pauseThenAttempt(const std::shared_ptr<SendOp>& op) {
        const auto pause = kBusyPause * (1 << std::min(op->busyAnswers++, 4));
        const auto at = Clock::now() + pause;
        if (op->attempt >= op->attempts || at >= op->deadline) return op->done(std::unexpected(op->lastErr));
        remoting_->RunAt(at, [this, op] { attempt(op); });
    }

    // How long a broker has been taking to answer a send, smoothed over its last answers;
    // zero before the first.
    Clock::duration paceOf(const std::string& broker) {
        std::lock_guard lock(paceMu_);
        auto it = pace_.find(broker);
        return it == pace_.end() ? Clock::duration::zero() : it->second;
    }
    void notePace(const std::string& broker, Clock::duration took) {
        std::lock_guard lock(paceMu_);
        auto [it, fresh] = pace_.try_emplace(broker, took);
        if (!fresh) it->second = (it->second * 3 + took) / 4;
    }
    static int64_t millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

    State currentState() {
        std::lock_guard lock(stateMu_);
        return state_;
    }
    // Takes new messages only while running.
    Result<void> refuseUnlessRunning() {
        if (auto s = currentState(); s != State::Running) {
            return Fail(ErrorKind::Closed, s == State::Created ? "producer not started" : "producer shut down");
        }
        return {};
    }
    // Attempts go on while running and while a hand-over lets the sends under way end.
    bool sending() {
        const State s = currentState();
        return s == State::Running || s == State::Draining;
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

    // Wakes the maintenance thread; taking stateMu_ first keeps the wake from
    // falling between its test and its wait.
    void poke() {
        { std::lock_guard lock(stateMu_); }
        wake_.notify_all();
    }

    void heartbeat(const std::string& addr) {
        nlohmann::json body = {{"clientID", clientId_},
                               {"producerDataSet", nlohmann::json::array({{{"groupName", opts_.groupName}}})},
                               {"consumerDataSet", nlohmann::json::array()}};
        RemotingCommand req;
        req.code = kHeartBeat;
        req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto answer = remoting_->Invoke(addr, std::move(req), Clock::now() + opts_.sendTimeout);
        if (answer && answer->code == kSuccess) return heartbeatFailures_.Succeeded();
        // Ended by this producer's own shutdown: nothing failed.
        if (!answer && remoting_->Stopped() && currentState() != State::Running) return;
        heartbeatFailures_.Failed({{"broker", addr},
                                   {"error", answer ? "code " + std::to_string(answer->code) + ": " + answer->remark
                                                    : answer.error().message}});
    }

    // Refreshes routes periodically and on request, and keeps the brokers told
    // about this producer; runs while the producer runs.
    void maintain() {
        auto nextRefresh = Clock::now() + opts_.routeRefreshPeriod;
        auto nextHeartbeat = Clock::now() + opts_.heartbeatPeriod;
        std::set<std::string> greeted;
        const auto running = [this] { return currentState() == State::Running; };
        for (;;) {
            {
                std::unique_lock lock(stateMu_);
                wake_.wait_until(lock, std::min(nextRefresh, nextHeartbeat), [&] {
                    if (state_ != State::Running || routes_.RefreshAsked()) return true;
                    for (const auto& addr : routes_.Masters()) {
                        if (!greeted.contains(addr)) return true;
                    }
                    return false;
                });
                if (state_ != State::Running) return;
            }
            const auto now = Clock::now();
            const bool allTopics = now >= nextRefresh, allBrokers = now >= nextHeartbeat;
            if (allTopics) nextRefresh = now + opts_.routeRefreshPeriod;
            if (allBrokers) nextHeartbeat = now + opts_.heartbeatPeriod;
            for (const auto& t : routes_.TakeDue(allTopics)) {
                if (!running()) return;
                routes_.Refresh(t);
            }
            for (const auto& addr : routes_.Masters()) {
                if (!running()) return;
                if (!allBrokers && greeted.contains(addr)) continue;
                greeted.insert(addr);
                heartbeat(addr);
            }
        }
    }

    // A hand-over's wait for the sends under way beyond the send time-out: their callbacks.
    static constexpr std::chrono::milliseconds kDrainGrace{500};
    std::atomic<bool> hurried_{false};  // the process's end: the hand-over ends by its deadline

    const ProducerOptions opts_;
    const std::string clientId_;
    const std::unique_ptr<RemotingClient> remoting_;
    MessageIds uniqKeys_{[this] { return remoting_->LocalIPv4(); }, opts_.nameServers};
    std::atomic<uint32_t> queueIndex_{0};

    std::mutex stateMu_;            // taken before the route table's lock when both are held
    State state_ = State::Created;  // guarded by stateMu_
    std::condition_variable wake_;  // waits on stateMu_
    std::thread maintenance_;       // started by Start, joined by shutdown

    std::mutex paceMu_;
    std::map<std::string, Clock::duration> pace_;  // guarded by paceMu_: broker address -> answer time

    // The warnings of failed attempts and heartbeats (the route table has its own): the first
    // of a spell as it comes, then one line per interval with the count.
    FailureLine attemptFailures_{[](const log::Fields& f) { GetClientLogger()->Warning("send message failed", f); }};
    FailureLine heartbeatFailures_{
        [](const log::Fields& f) { GetClientLogger()->Warning("heartbeat to broker failed", f); }};

    RouteTable routes_{*remoting_, opts_.nameServers, opts_.routeLookupTimeout, [this] { poke(); }};
    SendQueue queue_;  // declared last: its sender uses everything above
};

}  // namespace

Result<void> CheckMessage(const Message& msg) {
    if (msg.topic.empty()) return Fail(ErrorKind::Invalid, "message topic is empty");
    if (auto props = EncodeProperties(msg.properties); !props) return std::unexpected(props.error());
    return {};
}

std::uint64_t EnqueueAll(Producer& next, std::vector<QueuedMessage> messages) {
    std::uint64_t refused = 0;
    for (auto& m : messages) refused += next.Enqueue(std::move(m.msg), m.orderKey, std::move(m.done)) ? 0 : 1;
    return refused;
}

Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options) {
    if (options.nameServers.empty()) return Fail(ErrorKind::Invalid, "no name server given");
    for (const auto& ns : options.nameServers) {
        if (auto hp = ParseHostPort(ns); !hp) return std::unexpected(hp.error());
    }
    if (options.groupName.empty()) return Fail(ErrorKind::Invalid, "producer group is empty");
    if (options.retries < 0) options.retries = 0;
    for (auto t : {options.sendTimeout, options.routeLookupTimeout, options.noAnswerTimeout}) {
        if (t <= std::chrono::milliseconds::zero()) return Fail(ErrorKind::Invalid, "time-outs must be positive");
    }
    try {
        return std::shared_ptr<Producer>(std::make_shared<DefaultProducer>(std::move(options)));
    } catch (const std::system_error& e) {
        return Fail(ErrorKind::Generic, std::string("create producer: ") + e.what());
    }
}

}  // namespace ranvex::platform::rocketmq
