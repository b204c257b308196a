#include "task/task_manager.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "service/service.h"
#include "task/protocol_table.h"

namespace ranvex::task {

namespace {

using models::config::ProtocolInstance;
namespace base = protocol::base;

core::Logger& logger() { return core::AppLogger(); }

// Serialises starts, so that the test for a running code and the registry entry are one step.
std::mutex& startMutex() {
    static std::mutex mu;
    return mu;
}

// Restarts waiting for the end of the object that runs their code.
struct PendingRestart {
    std::function<void()> start;
    std::chrono::steady_clock::time_point since;  // the first order's time
    bool noticed = false;                         // its wait has been logged
};
struct Restarts {
    std::mutex mu;
    std::unordered_map<std::string, PendingRestart> pending;  // guarded by mu
};
Restarts& restarts() {
    static Restarts r;
    return r;
}

// Told of every registration and every end of a running object, so that a wait for the
// registries to empty wakes when they do.
struct RegistryChanges {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t count = 0;  // guarded by mu
};
RegistryChanges& registryChanges() {
    static RegistryChanges c;
    return c;
}

void noteRegistryChange() {
    auto& c = registryChanges();
    {
        std::lock_guard lock(c.mu);
        ++c.count;
    }
    c.cv.notify_all();
}

// Waits until the registries are empty or the deadline has passed; true when empty.
bool waitRegistriesEmpty(std::chrono::steady_clock::time_point deadline) {
    auto& c = registryChanges();
    std::unique_lock lock(c.mu);
    return c.cv.wait_until(lock, deadline, [] { return AllRegistriesEmpty(); });
}

std::optional<PendingRestart> takeRestart(const std::string& code) {
    auto& r = restarts();
    std::lock_guard lock(r.mu);
    auto it = r.pending.find(code);
    if (it == r.pending.end()) return std::nullopt;
    PendingRestart out = std::move(it->second);
    r.pending.erase(it);
    return out;
}

void runRestart(std::optional<PendingRestart> restart) {
    if (!restart) return;
    try {
        restart->start();
    } catch (const std::exception& e) {
        logger().Error(std::string("重启协议实例发生异常:") + e.what());
    } catch (...) {
        logger().Error("重启协议实例发生异常");
    }
}

// The job of one instance on the pool: Run with an end function that removes the entry,
// but only while it still refers to this very instance.
void runPi(std::shared_ptr<base::DriverInstance> running, InstanceRegistry* registry, std::string code) {
    const base::DriverInstance* self = running.get();
    auto onExit = [registry, code, self] {
        registry->RemoveIf(code, [self](const std::shared_ptr<base::DriverInstance>& e) { return e.get() == self; });
        noteRegistryChange();
    };
    try {
        running->Run(onExit);
    } catch (const std::exception& e) {
        logger().Error("协议实例(code=" + code + ")运行发生异常:" + e.what());
    } catch (...) {
        logger().Error("协议实例(code=" + code + ")运行发生异常");
    }
    // A Run that ended without its end function must not leave the entry behind.
    onExit();
    running.reset();  // the old object goes before its successor starts
    // A restart that waited for this end starts now (on this thread, which is done).
    if (!FindRunning(code)) runRestart(takeRestart(code));
}

// Nothing waiting to restart starts again behind a stop.
void clearRestarts() {
    auto& r = restarts();
    std::lock_guard lock(r.mu);
    r.pending.clear();
}

// How a stop walks the registries: StopAll walks them again until they are empty and
// stops only the objects not yet told to; StopTask stops every object once and logs each
// protocol's stop notice after its objects.
enum class StopWalk { Unstopped, EveryWithNotice };

void stopRegistered(StopWalk walk) {
    const bool every = walk == StopWalk::EveryWithNotice;
    for (const auto& entry : ProtocolTable()) {
        for (const auto& [code, running] : entry.Registry->Items())
            if (every || !running->StopRequested()) running->Stop();
        if (every) logger().Error(entry.Word->StopNotice);
    }
}

}  // namespace

void StartTask() {
    auto rows = service::ConfigServices.ProtocolInstanceService.QueryByState(1);
    if (!rows) {
        logger().Error("启动任务时查询协议实例发生异常，任务启动失败", {{"error", rows.error().message}});
        return;
    }
    for (const auto& row : *rows) startPi(row);
}

void startPi(const ProtocolInstance& stored) {
    const ProtocolInstance row = stored;
    InstanceRegistry* registry = RegistryOf(row.Protocol);
    std::optional<DriverFactory> driver = registry ? FindDriver(row.Protocol) : std::nullopt;
    if (!driver) {
        logger().Error("暂未支持协议实例:" + row.Name + "的协议类型: " + row.Protocol + "，此协议实例的任务启动失败");
        return;
    }

    std::lock_guard startLock(startMutex());
    if (FindRunning(row.Code)) {
        logger().Error("协议实例(code=" + row.Code + ")正在运行，此协议实例的任务不再重复启动");
        return;
    }

    const auto& services = service::ConfigServices;
    auto devices = services.DeviceService.QueryByPiAndState(row.Code, 1);
    if (!devices) {
        logger().Error("启动任务时查询协议实例:" + row.Name + "下的设备发生异常，此协议实例的任务启动失败",
                       {{"error", devices.error().message}});
        return;
    }

    const std::int64_t period = RunPeriod(row.Protocol, row.Period);
    std::vector<std::shared_ptr<base::BaseDevice>> built;
    for (const auto& d : *devices) {
        const std::string head = "启动任务时查询协议实例:" + row.Name + "下的设备(code=" + d.Code + ")";
        auto device = BuildDevice(*driver, row.Code, d, period,
                                  {head + "的点位配置发生异常，此设备的任务启动失败",
                                   head + "的阈值配置发生异常，此设备的任务启动失败"});
        if (device) built.push_back(std::move(device));
    }

    std::shared_ptr<base::DriverInstance> running = driver->MakeInstance(row, std::move(built));
    if (!running) return;
    base::BaseInstance& b = *running;
    b.ID = row.ID;
    b.Name = row.Name;
    b.Code = row.Code;
    b.Timeout = row.Timeout;
    b.Period = period;

    registry->Set(row.Code, running);
    noteRegistryChange();
    auto pool = global::WorkerPool();
    Result<void> submitted = pool ? pool->Submit([running, registry, code = row.Code] { runPi(running, registry, code); })
                                  : Result<void>(Fail(ErrorKind::Closed, "worker pool is not running"));
    if (!submitted) {
        // Nothing will run it: the registry must not claim it runs.
        registry->RemoveIf(row.Code, [&](const std::shared_ptr<base::DriverInstance>& e) { return e == running; });
        noteRegistryChange();
        logger().Error("协议实例(code=" + row.Code + ")的任务提交失败", {{"error", submitted.error().message}});
    }
}

void RestartAfterEnd(const std::string& code, std::function<void()> start) {
    auto& r = restarts();
    {
        std::lock_guard lock(r.mu);
        PendingRestart& p = r.pending[code];
        if (!p.start) p.since = std::chrono::steady_clock::now();  // a later order keeps the first one's wait
        p.start = std::move(start);
    }
    // It may have ended before the order was noted.
    if (!FindRunning(code)) runRestart(takeRestart(code));
}

void LogLateRestarts(std::chrono::milliseconds notice) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> late;
    {
        auto& r = restarts();
        std::lock_guard lock(r.mu);
        for (auto& [code, p] : r.pending) {
            if (p.noticed || now - p.since < notice) continue;
            p.noticed = true;
            late.push_back(code);
        }
    }
    for (const auto& code : late) logger().Error("协议实例(code=" + code + ")停止后仍未结束，将在其结束后重新启动");
}

void CancelRestart(const std::string& code) { (void)takeRestart(code); }

std::size_t PendingRestarts() {
    auto& r = restarts();
    std::lock_guard lock(r.mu);
    return r.pending.size();
}

std::shared_ptr<base::BaseDevice> BuildDevice(const DriverFactory& driver, const std::string& piCode,
                                              const models::config::Device& row, std::int64_t period,
                                              const DeviceBuildTexts& texts) {
    const auto& services = service::ConfigServices;
    auto points = services.PointService.QueryByModelOrDeviceCode(row.ModelCode, row.Code);
    if (!points) {
        logger().Error(texts.Points, {{"error", points.error().message}});
        return nullptr;
    }
    auto device = driver.MakeDevice(piCode, row, period, std::move(*points));
    if (!device) return nullptr;
    if (auto th = device->InitDeviceThresholds(row.ModelCode, row.Code); !th) {
        logger().Error(texts.Thresholds, {{"error", th.error().message}});
        return nullptr;
    }
    return device;
}

std::shared_ptr<protocol::ProtocolInstance> GetProtocolInstance(const std::string& code) { return FindRunning(code); }

bool StopAll(std::chrono::steady_clock::time_point deadline) {
    clearRestarts();
    auto& c = registryChanges();
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(c.mu);
            seen = c.count;
        }
        // Each object once; a later pass stops those registered meanwhile (a start under way).
        stopRegistered(StopWalk::Unstopped);
        std::unique_lock lock(c.mu);
        if (!c.cv.wait_until(lock, deadline, [&] { return AllRegistriesEmpty() || c.count != seen; }))
            return false;
        if (AllRegistriesEmpty()) return true;
    }
}

bool StopTask() { return StopTask(std::chrono::seconds(1)); }

bool StopTask(std::chrono::milliseconds tick) {
    try {
        clearRestarts();
        stopRegistered(StopWalk::EveryWithNotice);
        int failed = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += tick;
            // A check at each tick; the last end makes it at once.
            if (waitRegistriesEmpty(next)) {
                logger().Error("采集任务已停止完成");
                return true;
            }
            if (++failed > 300) {
                logger().Error("等待5分钟后采集任务尚未停止完成，停止等待");
                return false;
            }
            logger().Error("采集任务尚未停止完成，继续等待");
        }
    } catch (const std::exception& e) {
        logger().Error(std::string("停止协议实例数据采集发生异常:") + e.what());
    } catch (...) {
        logger().Error("停止协议实例数据采集发生异常:unknown");
    }
    return false;
}

}  // namespace ranvex::task
