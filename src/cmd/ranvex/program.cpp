#include "cmd/ranvex/program.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/import/import_config.h"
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
#include "platform/service/signals.h"
#include "tools/plain_log.h"
#include "tools/process_exit.h"

namespace ranvex::cmd {
namespace {

constexpr std::size_t kWorkerPoolCapacity = 50000;
constexpr auto kStopWait = std::chrono::seconds(10);

// The start-up thread and whether it has ended, for Stop; the threads that serve for the
// process's life (the monitor, the web server), which ends without joining them.
struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;   // guarded by mu
    bool finished = false;  // guarded by mu
    std::thread startup;    // guarded by mu
    std::vector<std::thread> resident;  // guarded by mu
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

struct StartupFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the start-up has brought up, released in reverse on every way out.
class Closings {
public:
    void Pool() { pool_ = true; }
    void Config() { config_ = true; }
    void Alarm() { alarm_ = true; }
    void Run() {
        if (std::exchange(pool_, false))
            if (auto pool = global::WorkerPool()) pool->Release();
        if (std::exchange(alarm_, false))
            if (auto db = global::AlarmDb.load()) db->Close();
        if (std::exchange(config_, false))
            if (auto db = global::ConfigDb.load()) db->Close();
    }

private:
    bool pool_ = false, config_ = false, alarm_ = false;
};

// A thread that serves until the process ends.
void startResident(std::function<void()> fn) {
    if (!fn) return;
    auto& s = runState();
    std::lock_guard lock(s.mu);
    s.resident.emplace_back(std::move(fn));
}

// Threads of the start-up that end by themselves, joined when the start-up ends.
class Joined {
public:
    Joined() = default;
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined() {
        for (auto& t : threads_) t.join();
    }
    void Start(std::function<void()> fn) {
        if (fn) threads_.emplace_back(std::move(fn));
    }

private:
    std::vector<std::thread> threads_;
};

void serverThread() {
    try {
        runServer();
    } catch (const std::exception& e) {
        tools::PlainFatal(std::string("发生了一个异常:") + e.what());
    } catch (...) {
        tools::PlainFatal("发生了一个异常:unknown exception");
    }
}

// The start-up thread's body.
void run(std::shared_ptr<platform::service::SignalSubscription> signals) {
    Closings closings;
    try {
        core::Viper();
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

        Joined joined;
        joined.Start(Startup().StartTask);
        startResident(Startup().MonitorTaskEdit);
        startResident(serverThread);  // ends the process when it fails

        // One signal is taken; the subscription is then dropped, so a second one is not.
        std::thread waiter([signals = std::move(signals)]() mutable {
            int signo = signals->Wait();
            signals.reset();
            core::AppLogger().Info(platform::service::SignalName(signo));
        });
        log.Info("Server Start Awaiting Signal");
        waiter.join();
        log.Info("Exiting");
        closings.Run();
        log.Sync();
    } catch (const std::exception& e) {
        closings.Run();
        tools::PlainFatal(std::string("发生了一个异常:") + e.what());
    }
    markFinished();
}

}  // namespace

StartupHooks& Startup() {
    static auto* hooks = new StartupHooks();
    return *hooks;
}

Result<void> Program::Start() {
    WireProcess();
    // Subscribed before the thread starts, so that a signal during start-up is not lost.
    auto signals = platform::service::NotifySignals(1);
    auto& s = runState();
    std::lock_guard lock(s.mu);
    s.started = true;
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
