#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/rocketmq/producer.h"

namespace ranvex::platform::rocketmq {

// Messages waiting for a producer's sender threads. Each sender owns one lane (a FIFO)
// and sends its messages one at a time; a message's lane follows from its order key, so
// the messages of one key go out one after another in the order they were pushed.
// What waits is bounded in count and bytes over all lanes: a push past the bound drops
// the oldest waiting messages, which are counted and logged at most once per period.
class SendQueue {
public:
    struct Options {
        std::size_t senders = 8;
        std::size_t maxMessages = 10000;
        std::size_t maxBytes = 16u << 20;
        std::chrono::milliseconds dropLogPeriod{5000};
    };
    using SendFn = std::function<Result<SendResult>(const Message&)>;

    SendQueue(Options options, SendFn send);
    ~SendQueue();  // Close and Join
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    Result<void> Start();
    // Takes a short lock and returns; never waits for a send. False once closed.
    bool Push(Message msg, std::string_view orderKey, SendCallback done);
    // Refuses later pushes and drops what waits (counted, logged); sends under way finish.
    void Close();
    // Waits for the senders to end; after Close, once the sends under way have returned.
    void Join();

    std::uint64_t Dropped() const;

private:
    struct Item {
        Message msg;
        SendCallback done;
        std::uint64_t seq = 0;  // push order over all lanes
        std::size_t bytes = 0;
    };
    struct Lane {
        std::deque<Item> items;        // guarded by mu_
        std::condition_variable wake;  // waits on mu_
    };

    void run(Lane& lane);
    Item dropOldest();  // mu_ held
    // Logs the drops not yet logged when the period has passed since the last line, or
    // when forced. mu_ not held.
    void logDrops(bool force);

    const Options opts_;
    const SendFn send_;

    mutable std::mutex mu_;
    std::vector<Lane> lanes_;      // one per sender, fixed at construction
    std::size_t waiting_ = 0;      // guarded by mu_: messages in all lanes
    std::size_t waitingBytes_ = 0;  // guarded by mu_
    std::uint64_t nextSeq_ = 0;    // guarded by mu_
    std::uint64_t dropped_ = 0;    // guarded by mu_: since the start
    std::uint64_t droppedUnlogged_ = 0;                    // guarded by mu_
    std::chrono::steady_clock::time_point lastDropLog_{};  // guarded by mu_
    bool closed_ = false;                                  // guarded by mu_
    std::vector<std::thread> threads_;  // started by Start, joined by Join
    std::once_flag joinOnce_;
};

}  // namespace ranvex::platform::rocketmq
