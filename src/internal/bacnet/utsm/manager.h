#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Collects, for a while, the unconfirmed answers whose key lies in a range
// (I-Am by device instance, router messages by network number), while the
// receive side publishes each message under its key.
namespace ranvex::internal::bacnet::utsm {

using Clock = std::chrono::steady_clock;

template <class V>
class Manager {
    struct subscriber;

public:
    using SubscriberOption = std::function<void(subscriber&)>;
    using ManagerOption = std::function<void(Manager&)>;

    explicit Manager(const std::vector<ManagerOption>& options = {}) {
        for (const auto& o : options) o(*this);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    static ManagerOption DefaultSubscriberTimeout(Clock::duration d) {
        return [d](Manager& m) {
            std::lock_guard lock(m.mutex_);
            m.subOverallTimeout_ = d;
        };
    }
    static ManagerOption DefaultSubscriberLastReceivedTimeout(Clock::duration d) {
        return [d](Manager& m) {
            std::lock_guard lock(m.mutex_);
            m.subTimeout_ = d;
        };
    }
    static SubscriberOption Timeout(Clock::duration d) {
        return [d](subscriber& s) {
            std::lock_guard lock(s.mutex);
            s.timeout = d;
        };
    }
    static SubscriberOption LastReceivedTimeout(Clock::duration d) {
        return [d](subscriber& s) {
            std::lock_guard lock(s.mutex);
            s.lastReceivedTimeout = d;
        };
    }

    // Every value published under a key in [start, end] until no value came for
    // the last-received time-out, or the overall time-out passed. `request`, when
    // given, runs on a thread of its own once the subscriber is registered, and
    // both time-outs count from its end: no answer comes before its request.
    std::vector<V> Subscribe(std::int64_t start, std::int64_t end, const std::vector<SubscriberOption>& options = {},
                             const std::function<void()>& request = {}) {
        auto s = std::make_shared<subscriber>();
        s->start = start;
        s->end = end;
        {
            std::lock_guard lock(mutex_);
            subs_.push_back(s);
            std::lock_guard sl(s->mutex);
            s->timeout = subOverallTimeout_;
            s->lastReceivedTimeout = subTimeout_;
        }
        for (const auto& o : options) o(*s);
        std::thread sender;
        if (request) {
            sender = std::thread([&] {
                request();
                open(*s);
            });
        } else {
            open(*s);
        }
        auto out = collect(*s);
        removeSubscriber(s);
        if (sender.joinable()) sender.join();
        return out;
    }

    void Publish(std::int64_t key, const V& value) {
        std::vector<std::shared_ptr<subscriber>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : subs_) {
                if (s->start <= key && key <= s->end) targets.push_back(s);
            }
        }
        for (const auto& s : targets) {
            std::unique_lock sl(s->mutex);
            s->lastReceived = Clock::now();
            s->cv.notify_all();
            // Room for one value; a subscriber that has gone drops it.
            s->cv.wait(sl, [&] { return s->data.empty() || !s->registered; });
            if (!s->registered) continue;
            s->data.push_back(value);
            s->cv.notify_all();
        }
    }

    // The count of collections in progress.
    std::size_t Subscribers() {
        std::lock_guard lock(mutex_);
        return subs_.size();
    }

private:
    struct subscriber {
        std::int64_t start = 0, end = 0;
        std::mutex mutex;  // guards every field below
        std::condition_variable cv;
        Clock::duration timeout{};
        Clock::duration lastReceivedTimeout{};
        Clock::time_point lastReceived;
        std::deque<V> data;  // room for one
        bool registered = true;
        bool opened = false;  // the time-outs run
        Clock::time_point overall;
    };

    // Starts the time-outs of `s`.
    static void open(subscriber& s) {
        std::lock_guard sl(s.mutex);
        s.opened = true;
        s.lastReceived = Clock::now();
        s.overall = s.lastReceived + s.timeout;
        s.cv.notify_all();
    }

    // The values of `s` until its time-outs, once opened, have passed.
    static std::vector<V> collect(subscriber& s) {
        std::vector<V> out;
        std::unique_lock sl(s.mutex);
        auto limit = [&] { return std::min(s.overall, s.lastReceived + s.lastReceivedTimeout); };
        while (true) {
            if (!s.opened) {
                s.cv.wait(sl, [&] { return !s.data.empty() || s.opened; });
            } else if (!s.cv.wait_until(sl, limit(), [&] { return !s.data.empty(); })) {
                // The limit may have moved while we waited.
                if (Clock::now() >= limit()) break;
                continue;
            }
            if (s.data.empty()) continue;
            out.push_back(std::move(s.data.front()));
            s.data.pop_front();
            s.cv.notify_all();
        }
        return out;
    }

    void removeSubscriber(const std::shared_ptr<subscriber>& s) {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(subs_.begin(), subs_.end(), s);
            if (it == subs_.end()) return;
            subs_.erase(it);
        }
        std::lock_guard sl(s->mutex);
        s->registered = false;
        s->cv.notify_all();
    }

    std::mutex mutex_;  // guards subs_ and the two time-outs
    std::vector<std::shared_ptr<subscriber>> subs_;
    Clock::duration subTimeout_ = std::chrono::seconds(1);
    Clock::duration subOverallTimeout_ = std::chrono::seconds(10);
};

}  // namespace ranvex::internal::bacnet::utsm
