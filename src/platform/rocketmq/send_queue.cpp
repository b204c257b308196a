#include "platform/rocketmq/send_queue.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/rocketmq/client_logger.h"

namespace ranvex::platform::rocketmq {
namespace {

// What a waiting message costs besides its texts: the item, the strings and vector
// headers and the callback.
constexpr std::size_t kItemOverhead = 192;

std::size_t costOf(const Message& m) {
    std::size_t n = kItemOverhead + m.topic.size() + m.body.size();
    for (const auto& [k, v] : m.properties) n += k.size() + v.size() + 64;
    return n;
}

}  // namespace

SendQueue::SendQueue(Options options, SendFn send)
    : opts_(options), send_(std::move(send)), lanes_(std::max<std::size_t>(options.senders, 1)) {}

SendQueue::~SendQueue() {
    Close();
    Join();
}

Result<void> SendQueue::Start() {
    try {
        for (auto& lane : lanes_) threads_.emplace_back([this, &lane] { run(lane); });
    } catch (const std::system_error& e) {
        Close();
        Join();
        return Fail(ErrorKind::Generic, std::string("start senders: ") + e.what());
    }
    return {};
}

bool SendQueue::Push(Message msg, std::string_view orderKey, SendCallback done) {
    Item item{std::move(msg), std::move(done), 0, 0};
    item.bytes = costOf(item.msg);
    std::vector<Item> dropped;  // freed outside the lock
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        item.seq = nextSeq_++;
        waiting_ += 1;
        waitingBytes_ += item.bytes;
        Lane& lane = lanes_[std::hash<std::string_view>{}(orderKey) % lanes_.size()];
        lane.items.push_back(std::move(item));
        lane.wake.notify_one();
        while (waiting_ > opts_.maxMessages || waitingBytes_ > opts_.maxBytes) dropped.push_back(dropOldest());
    }
    logDrops(false);
    return true;
}

SendQueue::Item SendQueue::dropOldest() {
    Lane* oldest = nullptr;
    for (auto& lane : lanes_) {
        if (!lane.items.empty() && (!oldest || lane.items.front().seq < oldest->items.front().seq)) oldest = &lane;
    }
    // Over the bound at least the message just pushed waits, so some lane has one.
    Item item = std::move(oldest->items.front());
    oldest->items.pop_front();
    waiting_ -= 1;
    waitingBytes_ -= item.bytes;
    dropped_ += 1;
    droppedUnlogged_ += 1;
    return item;
}

void SendQueue::logDrops(bool force) {
    std::uint64_t n = 0;
    std::size_t left = 0;
    {
        std::lock_guard lock(mu_);
        if (droppedUnlogged_ == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && lastDropLog_ != std::chrono::steady_clock::time_point{} && now < lastDropLog_ + opts_.dropLogPeriod) {
            return;
        }
        n = std::exchange(droppedUnlogged_, 0);
        lastDropLog_ = now;
        left = waiting_;
    }
    GetClientLogger()->Warning("send queue full, oldest messages dropped",
                               {{"dropped", std::to_string(n)}, {"waiting", std::to_string(left)}});
}

void SendQueue::run(Lane& lane) {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                if (!lane.items.empty() || closed_) break;
                if (droppedUnlogged_ > 0) {
                    // Drops not logged yet: wake when their line is due.
                    auto due = lastDropLog_ + opts_.dropLogPeriod;
                    if (std::chrono::steady_clock::now() >= due) break;
                    lane.wake.wait_until(lock, due);
                } else {
                    lane.wake.wait(lock);
                }
            }
            if (lane.items.empty()) {
                if (closed_) return;
                lock.unlock();
                logDrops(false);
                continue;
            }
            item = std::move(lane.items.front());
            lane.items.pop_front();
            waiting_ -= 1;
            waitingBytes_ -= item.bytes;
        }
        auto sent = send_(item.msg);
        if (item.done) item.done(sent);
        logDrops(false);
    }
}

void SendQueue::Close() {
    std::uint64_t n = 0;
    std::vector<std::deque<Item>> taken;  // freed outside the lock
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        n = waiting_;
        dropped_ += n;
        waiting_ = 0;
        waitingBytes_ = 0;
        for (auto& lane : lanes_) {
            taken.push_back(std::move(lane.items));
            lane.items.clear();
            lane.wake.notify_all();
        }
    }
    logDrops(true);
    if (n > 0) GetClientLogger()->Warning("producer shut down, waiting messages dropped", {{"dropped", std::to_string(n)}});
}

void SendQueue::Join() {
    std::call_once(joinOnce_, [this] {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    });
}

std::uint64_t SendQueue::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

}  // namespace ranvex::platform::rocketmq
