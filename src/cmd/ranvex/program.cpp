#include "cmd/ranvex/program.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "api/import/import_config.h"
#include "api/task_orders.h"
#include "cmd/ranvex/server.h"
#include "cmd/ranvex/wiring.h"
#include "core/logger.h"
#include "core/viper.h"
#include "core/zap.h"
#include "global/databases.h"
#include "global/worker_pool.h"
#include "initialize/database.h"
#include "initialize/system_config.h"
#include "platform/pool/worker_pool.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/service/signals.h"
#include "platform/stop/joined_thread.h"
#include "platform/stop/stop_signal.h"
#include "tools/plain_log.h"
#include "tools/process_exit.h"

namespace ranvex::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using platform::stop::JoinedThread;
using platform::stop::StopSignal;

constexpr std::size_t kWorkerPoolCapacity = 50000;
// How long Stop waits for a shutdown under way.
constexpr auto kStopWait = std::chrono::seconds(10);
// The joins of a shutdown end this long after the signal at the latest, within Stop's wait,
// leaving time to close the databases.
constexpr auto kJoinBudget = std::chrono::seconds(8);
// How long the message queue may take, once collection has stopped, to send what waits.
constexpr auto kQueueBudget = std::chrono::seconds(4);

// The start-up thread and whether it has ended, for Stop; the threads a shutdown could not
// join by its deadline, kept until the process ends.
struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;   // guarded by mu
    bool finished = false;  // guarded by mu
    std::thread startup;    // guarded by mu
    std::vector<JoinedThread> stragglers;  // guarded by mu
};
RunState& runState() {
    static auto* s = new RunState();  // never destroyed: read while the process exits
    return *s;
}

void markFinished() {
    auto& s = runState();
    std::lock_guard lock(s.mu);
    s.finished = true;
    s.cv.notify_all();
}

// Joins the thread by the deadline, or keeps it to the process's end.
void joinBy(JoinedThread& t, Clock::time_point deadline) {
    if (t.JoinUntil(deadline)) return;
    auto& s = runState();
    std::lock_guard lock(s.mu);
    s.stragglers.push_back(std::move(t));
}

struct StartupFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the start-up has brought up, released in reverse on every way out.
class Closings {
public:
    void Pool() { pool_ = true; }
    void Config() { config_ = true; }
    void Alarm() { alarm_ = true; }
    // The pool's threads are joined by the deadline; the databases are closed after them.
    void Run(Clock::time_point deadline = Clock::now() + kJoinBudget) {
        if (std::exchange(pool_, false))
            if (auto pool = global::WorkerPool()) (void)pool->Join(deadline);
        if (std::exchange(alarm_, false))
            if (auto db = global::AlarmDb.load()) db->Close();
        if (std::exchange(config_, false))
            if (auto db = global::ConfigDb.load()) db->Close();
    }

private:
    bool pool_ = false, config_ = false, alarm_ = false;
};

void serverThread(const StopSignal& stop) {
    try {
        runServer(stop);
    } catch (const std::exception& e) {
        tools::PlainFatal(std::string("发生了一个异常:") + e.what());
    } catch (...) {
        tools::PlainFatal("发生了一个异常:unknown exception");
    }
}

// The three threads the start-up starts side by side: the collection start, which ends by
// itself, and the monitor and the web server, which serve until their stop.
class Serving {
public:
    Serving() {
        api::OpenImports();
        api::OpenOrders();
        const auto& hooks = Startup();
        if (hooks.StartTask) starter_ = JoinedThread(hooks.StartTask);
        if (hooks.MonitorTaskEdit) monitor_ = JoinedThread([stop = stop_, fn = hooks.MonitorTaskEdit] { fn(*stop); });
        server_ = JoinedThread([stop = stop_] { serverThread(*stop); });  // ends the process when it fails
    }
    ~Serving() {
        const auto deadline = Clock::now() + kJoinBudget;
        BeginStop();
        JoinMonitorAndStart(deadline);
        JoinServer(deadline);
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // The server refuses new connections and closes the others on its own thread; the
    // monitor finishes the order in hand; an upload still in its handler starts no import,
    // and an order request (also one waiting for room in the queue) is refused.
    void BeginStop() {
        if (!stop_->Fire()) return;
        api::CloseImports();
        api::CloseOrders();
        if (const auto& wake = Startup().WakeMonitor) wake();
    }
    void JoinMonitorAndStart(Clock::time_point deadline) {
        joinBy(monitor_, deadline);
        joinBy(starter_, deadline);
    }
    // Its close waits for the handlers under way, which a running instance may hold (a
    // write waiting for room in the instance's queue).
    void JoinServer(Clock::time_point deadline) { joinBy(server_, deadline); }

private:
    const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();  // shared with the threads
    JoinedThread starter_, monitor_, server_;
};

// After the signal, all by one deadline: what hands out work ends first (the web server's
// intake, the monitor, the collection start, an import under way), then every running
// instance, then the web server's last requests, so that the pool's threads can be joined.
// The message queue sends what collection left before its threads are joined.
void shutdown(Serving& serving, Closings& closings, Clock::time_point deadline) {
    const auto& hooks = Startup();
    serving.BeginStop();
    serving.JoinMonitorAndStart(deadline);
    (void)api::JoinImport(deadline);
    if (hooks.StopCollection) (void)hooks.StopCollection(deadline);
    initialize::ShutdownMqProducerAtExit(std::min(deadline, Clock::now() + kQueueBudget));
    serving.JoinServer(deadline);
    // The refusals of pushes that came after the queue's drain.
    platform::rocketmq::FlushFailureLines();
    closings.Run(deadline);
}

// The start-up thread's body.
void run(std::shared_ptr<platform::service::SignalSubscription> signals) {
    Closings closings;
    std::unique_ptr<core::ConfigReader> config;  // watches the file until the thread ends
    std::optional<Serving> serving;              // outside the try: a failure shuts it down too
    try {
        config = core::Viper();
        core::Zap("ranvex.log");
        auto& log = core::AppLogger();

        auto config_db = initialize::InitDatabase("ranvex");
        if (!config_db) throw StartupFailure(config_db.error().message);
        global::ConfigDb.store(*config_db);
        closings.Config();
        log.Info("开始初始化配置表");
        if (!initialize::RegisterConfigTables()) {
            closings.Run();
            tools::ExitProcess(initialize::kMigrationFailedExitStatus);
        }

        auto alarm_db = initialize::InitDatabase("alarm");
        if (!alarm_db) throw StartupFailure(alarm_db.error().message);
        global::AlarmDb.store(*alarm_db);
        closings.Alarm();
        log.Info("开始初始化告警表");
        if (!initialize::RegisterAlarmTables()) {
            closings.Run();
            tools::ExitProcess(initialize::kMigrationFailedExitStatus);
        }

        initialize::InitSystemConfig();
        api::FinishInterruptedImports();

        try {
            global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(kWorkerPoolCapacity));
        } catch (const std::exception& e) {
            log.Error("初始化协程池发生异常", {{"error", e.what()}});
            closings.Run();
            markFinished();
            return;  // the process stays up, idle
        }
        closings.Pool();

        serving.emplace();
        if (const auto& hook = Startup().AfterServing) hook();

        // One signal is taken; the subscription is then dropped, so a second one is not.
        std::thread waiter([signals = std::move(signals)]() mutable {
            int signo = signals->Wait();
            signals.reset();
            core::AppLogger().Info(platform::service::SignalName(signo));
        });
        log.Info("Server Start Awaiting Signal");
        waiter.join();
        const auto deadline = Clock::now() + kJoinBudget;
        log.Info("Exiting");
        shutdown(*serving, closings, deadline);
        log.Sync();
    } catch (const std::exception& e) {
        // Collection started: the failure ends it as a signal would, before the process ends.
        if (serving) shutdown(*serving, closings, Clock::now() + kJoinBudget);
        closings.Run();
        tools::PlainFatal(std::string("发生了一个异常:") + e.what());
    }
    serving.reset();
    config.reset();
    markFinished();
}

}  // namespace

StartupHooks& Startup() {
    static auto* hooks = new StartupHooks();
    return *hooks;
}

Result<void> Program::Start() {
    WireProcess();
    auto& s = runState();
    std::lock_guard lock(s.mu);
    if (s.startup.joinable()) return {};  // started already, and not stopped
    // Subscribed before the thread starts, so that a signal during start-up is not lost.
    auto signals = platform::service::NotifySignals(1);
    s.started = true;
    s.finished = false;
    s.startup = std::thread(run, std::move(signals));
    return {};
}

Result<void> Program::Stop() {
    auto& s = runState();
    std::unique_lock lock(s.mu);
    if (!s.started || !s.cv.wait_for(lock, kStopWait, [&] { return s.finished; })) return {};
    // Ended: only its return is left. One still busy is left to the process's end.
    std::thread startup = std::move(s.startup);
    lock.unlock();
    if (startup.joinable()) startup.join();
    return {};
}

}  // namespace ranvex::cmd
