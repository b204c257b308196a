#pragma once

// What the producer's tests share: a peer configuration, started producers, rounds of keyed
// messages, the client's log lines and sends held by a fake.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/producer.h"
#include "platform/rocketmq/remoting_command.h"
#include "platform/rocketmq/send_queue.h"

namespace ranvex::platform::rocketmq {

using nlohmann::json;
using ranvex::testing::RocketMqPeer;

inline json oneBroker(const std::string& mode = "ok", const std::string& keys = "unquoted") {
    return {{"keys", keys},
            {"brokers", {{{"name", "broker-a"}, {"mode", mode}}}},
            {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}};
}

// One broker that answers each request delayMs after it came.
inline json delayedBroker(int delayMs, const std::string& mode = "ok") {
    json config = oneBroker(mode);
    config["brokers"][0]["delayMs"] = delayMs;
    return config;
}

inline std::shared_ptr<Producer> started(std::vector<std::string> nameServers, int retries = 2,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto p = NewProducer(ProducerOptions{.nameServers = std::move(nameServers),
                                         .groupName = "Kestrom_Ranvex",
                                         .retries = retries,
                                         .sendTimeout = timeout});
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return nullptr;
    auto s = (*p)->Start();
    EXPECT_TRUE(s) << s.error().message;
    return *p;
}

// Messages "dev-<k>#<round>" keyed "dev-<k>", round after round.
inline void enqueueRounds(Producer& p, int keys, int rounds, const SendCallback& done, int firstRound = 0) {
    for (int round = firstRound; round < firstRound + rounds; ++round) {
        for (int k = 0; k < keys; ++k) {
            const std::string key = "dev-" + std::to_string(k);
            auto queued = p.Enqueue(Message{"T", key + "#" + std::to_string(round), {}}, key, done);
            ASSERT_TRUE(queued) << queued.error().message;
        }
    }
}

// The rounds of those messages as the broker read them (alone or batched), by key.
inline std::map<std::string, std::vector<int>> roundsByKey(const RocketMqPeer& peer) {
    std::map<std::string, std::vector<int>> byKey;
    for (auto& f : peer.Messages()) {
        std::string body = f["body"];
        auto hash = body.find('#');
        byKey[body.substr(0, hash)].push_back(std::stoi(body.substr(hash + 1)));
    }
    return byKey;
}

// Outcomes of queued messages by body.
struct Outcomes {
    std::mutex mu;
    std::map<std::string, Result<SendResult>> byBody;  // guarded by mu
    SendCallback For(const std::string& body) {
        return [this, body](const Result<SendResult>& r) {
            std::lock_guard lock(mu);
            byBody.insert_or_assign(body, r);
        };
    }
    size_t Size() {
        std::lock_guard lock(mu);
        return byBody.size();
    }
    int Failed() {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& [_, r] : byBody) n += r ? 0 : 1;
        return n;
    }
};

// A heartbeat, which a broker answers with success (body: bytes of padding after it).
inline RemotingCommand heartbeatRequest(std::size_t padding = 0) {
    RemotingCommand req;
    req.code = kHeartBeat;
    req.body = R"({"clientID":"test","producerDataSet":[],"consumerDataSet":[]})" + std::string(padding, ' ');
    return req;
}

// The client's log lines for one test.
struct LogLines : log::Sink {
    std::mutex mu;
    std::vector<std::tuple<log::Level, std::string, LogFields>> lines;  // guarded by mu
    void Write(log::Level level, std::string_view m, const LogFields& f) override {
        if (level < log::Level::Warn) return;
        std::lock_guard lock(mu);
        lines.emplace_back(level, std::string(m), f);
    }

    int Count(log::Level level, const std::string& message) {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& [l, m, f] : lines) n += l == level && m == message;
        return n;
    }

    // The fields of the lines with this message, one line each.
    std::string Text(const std::string& message) {
        std::lock_guard lock(mu);
        std::string out;
        for (auto& [l, m, f] : lines) {
            if (m != message) continue;
            for (auto& [k, v] : f) out += k + "=" + v + " ";
            out += "\n";
        }
        return out;
    }

    // The "dropped" counts (or another count field's) of the lines with this message,
    // written at error level: data lost is an error to an operator, whose log shows nothing
    // below it.
    std::vector<int> Dropped(const std::string& message, const std::string& field = "dropped") {
        std::lock_guard lock(mu);
        std::vector<int> out;
        for (auto& [level, m, f] : lines) {
            if (m != message || level != log::Level::Error) continue;
            for (auto& [k, v] : f) {
                if (k == field) out.push_back(std::stoi(v));
            }
        }
        return out;
    }
};

struct ScopedClientLog {
    ScopedClientLog() { SetClientLogger(log); }
    ~ScopedClientLog() { SetClientLogger(nullptr); }
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
};

// A loopback port with nobody listening.
inline std::string closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Sends started by a fake and held until the test gives their outcome, in the order started;
// a send's outcome is given as one result or error for all its messages.
struct HeldSends {
    std::mutex mu;
    // guarded by mu: the first word of each message's body, joined by "+"; the outcome
    std::vector<std::pair<std::string, SendCallback>> started;
    SendQueue::SendFn Fn() {
        return [this](const std::vector<const Message*>& msgs, SendQueue::BatchCallback done) {
            std::string bodies;
            for (const Message* m : msgs) bodies += (bodies.empty() ? "" : "+") + m->body.substr(0, m->body.find(' '));
            std::lock_guard lock(mu);
            started.emplace_back(bodies, [n = msgs.size(), done = std::move(done)](const Result<SendResult>& r) {
                if (!r) return done(std::unexpected(r.error()));
                done(std::vector<SendResult>(n, *r));
            });
        };
    }
    size_t Count() {
        std::lock_guard lock(mu);
        return started.size();
    }
};

// On every way out of a test, before the queue's end waits for them: the queue is closed,
// so that none starts any more, and the sends still held are answered.
struct ReleaseHeld {
    SendQueue& q;
    HeldSends& held;
    ~ReleaseHeld() {
        q.Close();
        std::vector<SendCallback> left;
        {
            std::lock_guard lock(held.mu);
            for (auto& [_, done] : held.started)
                if (done) left.push_back(std::move(done));
        }
        for (auto& done : left) done(SendResult{});
    }
};

}  // namespace ranvex::platform::rocketmq
