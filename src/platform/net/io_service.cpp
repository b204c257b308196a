/*
 * Runs two sets of threads: one drives an asio io_context for sockets and timers, the other runs
 * posted functions that may block. Stop sets a flag under the mutex, so that Post refuses new
 * work, and then ends and joins both sets. Timer waits on a strand of the same context and tells
 * its current callback from a replaced one by a generation number.
 */
#include "platform/net/io_service.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ranvex::platform::net {

namespace asio = boost::asio;

struct IoService::Impl {
    explicit Impl(Options o) : work(o.WorkThreads == 0 ? 1 : o.WorkThreads), workThreads(o.WorkThreads == 0 ? 1 : o.WorkThreads) {
        std::size_t n = o.NetworkThreads;
        // Half the cores, held between 2 and 4: 6 cores give 3, 16 give 4, and an unknown count,
        // reported as 0, gives 2.
        if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
        // Without the guard, run() would return at once on a context with no work, so it is set
        // before the threads start.
        guard.emplace(ioc.get_executor());
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    asio::io_context ioc;
    asio::thread_pool work;
    const std::size_t workThreads;
    std::mutex mu;
    bool stopped = false;  // guarded by mu
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
};

IoService::IoService() : IoService(Options{}) {}
IoService::IoService(Options options) : impl_(std::make_unique<Impl>(options)) {}
IoService::~IoService() { Stop(); }

IoService& IoService::Shared() {
    // Left alive at exit: handlers of detached objects may still refer to it.
    static IoService* shared = new IoService();
    return *shared;
}

asio::io_context& IoService::Context() { return impl_->ioc; }

bool IoService::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return false;
    }
    asio::post(impl_->work, std::move(fn));
    return true;
}

void IoService::Stop() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->work.stop();
    impl_->work.join();
}

std::size_t IoService::NetworkThreads() const { return impl_->threads.size(); }
std::size_t IoService::WorkThreads() const { return impl_->workThreads; }

struct Timer::State {
    explicit State(IoService& s) : timer(asio::make_strand(s.Context())) {}
    std::mutex mu;
    asio::steady_timer timer;    // guarded by mu
    std::uint64_t armed = 0;     // guarded by mu: the generation of the pending callback
};

Timer::Timer(IoService& service) : state_(std::make_shared<State>(service)) {}
Timer::~Timer() { Cancel(); }

void Timer::At(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(state_->mu);
    std::uint64_t generation = ++state_->armed;
    state_->timer.expires_at(when);
    // The error code is ignored: a new expiry aborts the old wait, whose handler still runs, but
    // holds generation 1 while armed is 2.
    state_->timer.async_wait([state = state_, generation, fn = std::move(fn)](const boost::system::error_code&) {
        {
            // A callback replaced or cancelled after it was already due is dropped here.
            std::lock_guard lock(state->mu);
            if (state->armed != generation) return;
        }
        // Called with the mutex released, so fn may itself call At or Cancel on this timer.
        fn();
    });
}

void Timer::Cancel() {
    std::lock_guard lock(state_->mu);
    // timer.cancel() cannot recall a handler already queued; the new generation makes it return
    // without calling fn.
    ++state_->armed;
    state_->timer.cancel();
}

}  // namespace ranvex::platform::net
