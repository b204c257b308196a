#include "platform/pool/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ranvex::platform::pool {

namespace {

// Sanitizers need far more stack per frame than a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 4u << 20;
#else
constexpr std::size_t kStackBytes = 256u << 10;
#endif

}  // namespace

// One worker's wake-up slot, kept for the thread's life; a submitter holds it while it
// wakes the worker outside the pool's lock.
struct Idler {
    std::condition_variable wake;
    std::function<void()> task;  // guarded by State::mu
    bool handed = false;         // guarded by State::mu
};

struct WorkerPool::State {
    State(std::size_t cap, std::chrono::milliseconds retire)
        : capacity(cap == 0 ? 1 : cap), idleRetire(retire) {}

    const std::size_t capacity;
    const std::chrono::milliseconds idleRetire;
    mutable std::mutex mu;
    std::condition_variable slotFree;  // submitters wait here
    std::condition_variable threadEnded;  // Join waits here
    // All below guarded by mu.
    bool closed = false;
    std::size_t threads = 0;     // live worker threads
    std::size_t running = 0;     // tasks executing
    std::vector<std::shared_ptr<Idler>> idlers;  // waiting workers without a task, the last to go idle at the back
    std::vector<pthread_t> ended;  // threads that have left their loop, to be joined

    // A worker's last step under mu: it joins those that left before it (so that at most one
    // thread that has ended waits to be joined, holding its stack), then leaves; from here
    // on it only returns.
    void leaveLocked(std::unique_lock<std::mutex>& lock) {
        reapLocked(lock);
        --threads;
        ended.push_back(pthread_self());
        slotFree.notify_one();
        threadEnded.notify_all();
    }
    // Joins the threads that have ended; takes and gives back the lock.
    void reapLocked(std::unique_lock<std::mutex>& lock) {
        if (ended.empty()) return;
        std::vector<pthread_t> done = std::move(ended);
        ended.clear();
        lock.unlock();
        for (pthread_t t : done) pthread_join(t, nullptr);
        lock.lock();
    }
};

namespace {

// The pool whose worker this thread is; null on any other thread.
thread_local const WorkerPool::State* tOwnPool = nullptr;

struct Start {
    std::shared_ptr<WorkerPool::State> state;
    std::function<void()> task;
};

void reportEscaped(const char* what) {
    std::string line = "worker pool task failed: ";
    line += what;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Runs one task; false when it threw (the thread then ends).
bool runTask(std::function<void()>& task) {
    try {
        task();
        return true;
    } catch (const std::exception& e) {
        reportEscaped(e.what());
    } catch (...) {
        reportEscaped("unknown exception");
    }
    return false;
}

void* workerMain(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    std::shared_ptr<WorkerPool::State> st = std::move(start->state);
    std::function<void()> task = std::move(start->task);
    start.reset();
    tOwnPool = st.get();

    auto me = std::make_shared<Idler>();
    while (true) {
        bool ok = runTask(task);
        task = nullptr;  // drop captures before waiting
        std::unique_lock lock(st->mu);
        --st->running;
        if (!ok) {
            st->leaveLocked(lock);
            return nullptr;
        }
        me->handed = false;
        st->idlers.push_back(me);
        st->slotFree.notify_one();
        me->wake.wait_for(lock, st->idleRetire, [&] { return me->handed || st->closed; });
        if (!me->handed) {
            // Timed out or released with nothing handed to us.
            st->idlers.erase(std::find(st->idlers.begin(), st->idlers.end(), me));
            st->leaveLocked(lock);
            return nullptr;
        }
        task = std::move(me->task);  // Submit took us off idlers and counted the task running
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t capacity, std::chrono::milliseconds idleRetire)
    : state_(std::make_shared<State>(capacity, idleRetire)) {}

WorkerPool::~WorkerPool() {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.closed = true;
    for (const auto& w : st.idlers) w->wake.notify_one();
    st.slotFree.notify_all();
    const bool onOwnThread = tOwnPool == &st;
    // Its own thread is still in its task: it leaves once the task returns, and nobody is left
    // to join it.
    if (onOwnThread) pthread_detach(pthread_self());
    const std::size_t others = onOwnThread ? 1 : 0;
    st.threadEnded.wait(lock, [&] { return st.threads == others; });
    st.reapLocked(lock);
}

Result<void> WorkerPool::Submit(std::function<void()> task) {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.reapLocked(lock);
    st.slotFree.wait(lock, [&] { return st.closed || !st.idlers.empty() || st.threads < st.capacity; });
    if (st.closed) return Fail(ErrorKind::Closed, "this pool has been closed");

    if (!st.idlers.empty()) {
        std::shared_ptr<Idler> w = std::move(st.idlers.back());
        st.idlers.pop_back();
        w->task = std::move(task);
        w->handed = true;
        ++st.running;
        // Woken after the unlock, the worker finds the lock free instead of blocking on it.
        lock.unlock();
        w->wake.notify_one();
        return {};
    }

    ++st.threads;
    ++st.running;
    auto* start = new Start{state_, std::move(task)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, workerMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        --st.threads;
        --st.running;
        st.slotFree.notify_one();
        st.threadEnded.notify_all();
        return Fail(ErrorKind::Generic, std::string("start worker thread: ") + std::strerror(rc));
    }
    return {};
}

void WorkerPool::Release() {
    State& st = *state_;
    std::lock_guard lock(st.mu);
    st.closed = true;
    for (const auto& w : st.idlers) w->wake.notify_one();
    st.slotFree.notify_all();
}

bool WorkerPool::Join(std::chrono::steady_clock::time_point deadline) {
    Release();
    State& st = *state_;
    std::unique_lock lock(st.mu);
    const bool all = st.threadEnded.wait_until(lock, deadline, [&] { return st.threads == 0; });
    st.reapLocked(lock);
    return all;
}

std::size_t WorkerPool::Running() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

std::size_t WorkerPool::Cap() const { return state_->capacity; }

}  // namespace ranvex::platform::pool
