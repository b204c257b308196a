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

// What the engine knows of one instance code beside its registry entry. The records and the
// registries' entries made and removed by the engine change together under Lives::mu, so a
// code is never in none of the states while a start or an end is under way.
struct Life {
    std::string word;         // the protocol word of the start under way or waiting
    bool starting = false;    // a start holds the code: it reads the store and builds
    bool cancelled = false;   // while starting: a stop came, the start registers nothing
    bool startAfter = false;  // start by code once the object (or the start) holding it has ended
    std::chrono::steady_clock::time_point since;  // when that start was first asked for
    bool noticed = false;                         // its wait has been logged
};

struct Lives {
    std::mutex mu;
    // Notified with mu on every registration, end of a registered object and end of a start,
    // so that a wait for the end of collection wakes when it comes.
    std::condition_variable changed;
    std::uint64_t changes = 0;                     // guarded by mu
    int closing = 0;                               // guarded by mu: StopAll calls under way
    std::unordered_map<std::string, Life> byCode;  // guarded by mu; a record with nothing to say goes
};
Lives& lives() {
    static Lives l;
    return l;
}

using Lock = std::unique_lock<std::mutex>;

void noteChangeLocked(Lives& l) {
    ++l.changes;
    l.changed.notify_all();
}

void tidyLocked(Lives& l, const std::string& code) {
    auto it = l.byCode.find(code);
    if (it != l.byCode.end() && !it->second.starting && !it->second.startAfter) l.byCode.erase(it);
}

Life* findLocked(Lives& l, const std::string& code) {
    auto it = l.byCode.find(code);
    return it == l.byCode.end() ? nullptr : &it->second;
}

bool nothingRunsLocked(Lives& l) {
    if (!AllRegistriesEmpty()) return false;
    for (const auto& [code, life] : l.byCode)
        if (life.starting) return false;
    return true;
}

void markStartAfterLocked(Lives& l, const std::string& code, const std::string& word) {
    if (l.closing) return;
    Life& life = l.byCode[code];
    if (!life.startAfter) {
        life.since = std::chrono::steady_clock::now();  // a later order keeps the first one's wait
        life.noticed = false;
    }
    life.startAfter = true;
    life.word = word;
}

// A start of `code` takes the code, unless it is registered or another start holds it.
enum class Claim { Taken, Running, Starting, Closing };
Claim claimLocked(Lives& l, const std::string& code, const std::string& word) {
    if (l.closing) return Claim::Closing;
    if (FindRunning(code)) return Claim::Running;
    Life& life = l.byCode[code];
    if (life.starting) return Claim::Starting;
    life = Life{};  // it does what a waiting start would have done
    life.word = word;
    life.starting = true;
    return Claim::Taken;
}
Claim claim(const std::string& code, const std::string& word) {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    return claimLocked(l, code, word);
}

// The start that waited for the end of the code's object takes the code now, unless the
// code is registered again, a start holds it or nothing waits any longer.
bool claimAfterEnd(const std::string& code) {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    Life* life = findLocked(l, code);
    if (!life || !life->startAfter || life->starting || l.closing || FindRunning(code)) return false;
    life->startAfter = false;
    life->starting = true;
    life->cancelled = false;
    return true;
}

// Ends the start that holds the code: `built` is registered unless a stop came meanwhile.
// `again` when a start asked for meanwhile now holds the code in its turn.
struct StartEnd {
    bool registered = false;
    bool again = false;
};
StartEnd endStart(const std::string& code, const std::shared_ptr<base::DriverInstance>& built,
                  InstanceRegistry* registry) {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    Life& life = l.byCode[code];
    StartEnd out;
    out.registered = built && registry && !life.cancelled && !l.closing;
    if (out.registered) registry->Set(code, built);
    life.starting = false;
    life.cancelled = false;
    if (!out.registered && life.startAfter && !l.closing) {
        life.startAfter = false;
        life.starting = true;
        out.again = true;
    }
    if (out.registered) life.startAfter = false;
    tidyLocked(l, code);
    noteChangeLocked(l);
    return out;
}

// Removes the entry of the code, but only while it still refers to this very object.
void unregister(const std::string& code, const base::DriverInstance* self, InstanceRegistry* registry) {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    registry->RemoveIf(code, [self](const std::shared_ptr<base::DriverInstance>& e) { return e.get() == self; });
    noteChangeLocked(l);
}

void setStartWord(const std::string& code, const std::string& word) {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    if (Life* life = findLocked(l, code); life && life->starting) life->word = word;
}

// Waiting starts are dropped and the starts under way register nothing.
void cancelStarts() {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    for (auto it = l.byCode.begin(); it != l.byCode.end();) {
        it->second.startAfter = false;
        if (it->second.starting) {
            it->second.cancelled = true;
            ++it;
        } else {
            it = l.byCode.erase(it);
        }
    }
}

// Waits until no object is registered and no start is under way, or the deadline has passed;
// true in the first case.
bool waitNothingRuns(std::chrono::steady_clock::time_point deadline) {
    auto& l = lives();
    Lock lock(l.mu);
    return l.changed.wait_until(lock, deadline, [&] { return nothingRunsLocked(l); });
}

std::optional<ProtocolInstance> readEnabled(const std::string& code) {
    auto row = service::ConfigServices.ProtocolInstanceService.QueryByCode(code);
    if (!row) {
        logger().Error("启动协议实例采集时查询协议实例数据发生异常", {{"error", row.error().message}});
        return std::nullopt;
    }
    if (row->State != 1) {
        logger().Error("协议实例配置还未启用，无法启动采集");
        return std::nullopt;
    }
    return std::move(*row);
}

void logUnsupported(const ProtocolInstance& row) {
    logger().Error("暂未支持协议实例:" + row.Name + "的协议类型: " + row.Protocol + "，此协议实例的任务启动失败");
}

// The driver's objects for the row, with its enabled devices; nullptr after a logged failure.
std::shared_ptr<base::DriverInstance> buildInstance(const ProtocolInstance& row, InstanceRegistry*& registry) {
    registry = RegistryOf(row.Protocol);
    std::optional<DriverFactory> driver = registry ? FindDriver(row.Protocol) : std::nullopt;
    if (!driver) {
        logUnsupported(row);
        return nullptr;
    }
    const auto& services = service::ConfigServices;
    auto devices = services.DeviceService.QueryByPiAndState(row.Code, 1);
    if (!devices) {
        logger().Error("启动任务时查询协议实例:" + row.Name + "下的设备发生异常，此协议实例的任务启动失败",
                       {{"error", devices.error().message}});
        return nullptr;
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
    if (!running) return nullptr;
    base::BaseInstance& b = *running;
    b.ID = row.ID;
    b.Name = row.Name;
    b.Code = row.Code;
    b.Timeout = row.Timeout;
    b.Period = period;
    return running;
}

void runPi(std::shared_ptr<base::DriverInstance> running, InstanceRegistry* registry, std::string code);

// Hands a registered object to the pool; false (and unregistered) when the pool refuses it.
bool submit(const std::shared_ptr<base::DriverInstance>& running, InstanceRegistry* registry, const std::string& code) {
    auto pool = global::WorkerPool();
    Result<void> submitted = pool ? pool->Submit([running, registry, code] { runPi(running, registry, code); })
                                  : Result<void>(Fail(ErrorKind::Closed, "worker pool is not running"));
    if (submitted) return true;
    // Nothing will run it: the registry must not claim it runs.
    unregister(code, running.get(), registry);
    logger().Error("协议实例(code=" + code + ")的任务提交失败", {{"error", submitted.error().message}});
    return false;
}

// Runs the start that holds the code (from the row when given, else from the stored row of
// the code), then each start that comes due behind it. The hold ends on every way out.
void runClaimed(const std::string& code, std::optional<ProtocolInstance> row) {
    for (;;) {
        struct Hold {
            const std::string& code;
            bool open = true;
            ~Hold() {
                if (open) (void)endStart(code, nullptr, nullptr);
            }
        } hold{code};
        if (!row) {
            row = readEnabled(code);
            if (row) setStartWord(code, row->Protocol);
        }
        InstanceRegistry* registry = nullptr;
        std::shared_ptr<base::DriverInstance> built = row ? buildInstance(*row, registry) : nullptr;
        row.reset();
        hold.open = false;
        StartEnd end = endStart(code, built, registry);
        if (end.registered && !submit(built, registry, code)) end.again = claimAfterEnd(code);
        if (!end.again) return;
    }
}

// The job of one instance on the pool: Run with an end function that removes the entry,
// but only while it still refers to this very instance.
void runPi(std::shared_ptr<base::DriverInstance> running, InstanceRegistry* registry, std::string code) {
    const base::DriverInstance* self = running.get();
    auto onExit = [registry, code, self] { unregister(code, self, registry); };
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
    // A start that waited for this end runs now (on this thread, which is done).
    if (!claimAfterEnd(code)) return;
    try {
        runClaimed(code, std::nullopt);
    } catch (const std::exception& e) {
        logger().Error(std::string("重启协议实例发生异常:") + e.what());
    } catch (...) {
        logger().Error("重启协议实例发生异常");
    }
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
    if (!registry || !FindDriver(row.Protocol)) return logUnsupported(row);
    switch (claim(row.Code, row.Protocol)) {
        case Claim::Taken:
            return runClaimed(row.Code, row);
        case Claim::Closing:
            return;
        case Claim::Running:
        case Claim::Starting:
            logger().Error("协议实例(code=" + row.Code + ")正在运行，此协议实例的任务不再重复启动");
            return;
    }
}

// The word is the stored row's, known once the start has read it.
void startPiByCode(const std::string& code) {
    switch (claim(code, "")) {
        case Claim::Taken:
            return runClaimed(code, std::nullopt);
        case Claim::Starting:  // it reads the store and builds, as this start would
        case Claim::Closing:
            return;
        case Claim::Running:
            // The reads say why not, as a start of the row would.
            if (auto row = readEnabled(code)) startPi(*row);
            return;
    }
}

void StopPiOrder(const std::string& word, const std::string& code) {
    std::shared_ptr<base::DriverInstance> running;
    {
        auto& l = lives();
        std::lock_guard lock(l.mu);
        if (InstanceRegistry* registry = RegistryOf(word))
            if (auto found = registry->Get(code)) running = *found;
        Life* life = findLocked(l, code);
        if (life && (running || life->word == word)) {
            // The latest order wins: neither a waiting start nor the one under way outlives the stop.
            life->startAfter = false;
            if (life->starting) life->cancelled = true;
            tidyLocked(l, code);
        }
    }
    if (running) running->Stop();
}

void StartPiOrder(const std::string& word, const std::string& code) {
    {
        auto& l = lives();
        std::lock_guard lock(l.mu);
        Life* life = findLocked(l, code);
        // A stopped object keeps its code until its Run returns, a stopped start until it has
        // built: the start waits for that end, as a restart does, so that it is not lost.
        auto running = FindRunning(code);
        if ((running && running->StopRequested()) || (life && life->starting && life->cancelled)) {
            markStartAfterLocked(l, code, word);
            return;
        }
        InstanceRegistry* registry = RegistryOf(word);
        if (registry && registry->Has(code)) return;
        if (life && life->startAfter) return;  // it starts as soon as its old object has gone
    }
    startPiByCode(code);  // a start under way is taken as this one
}

void RestartPiOrder(const std::string& word, const std::string& code) {
    InstanceRegistry* registry = RegistryOf(word);
    if (!registry) return;
    std::shared_ptr<base::DriverInstance> running;
    {
        auto& l = lives();
        std::lock_guard lock(l.mu);
        Life* life = findLocked(l, code);
        if (auto found = registry->Get(code)) {
            running = *found;
            // Orders that come faster than the instance ends wait as one.
            markStartAfterLocked(l, code, word);
        } else if (life && life->starting && life->word == word) {
            // What the start under way read may be older than the order: it registers nothing
            // and a new start reads the store again.
            life->cancelled = true;
            markStartAfterLocked(l, code, word);
            return;
        } else if (life && life->startAfter) {
            return;
        }
    }
    if (running) return running->Stop();
    startPiByCode(code);
}

void LogLateRestarts(std::chrono::milliseconds notice) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> late;
    {
        auto& l = lives();
        std::lock_guard lock(l.mu);
        for (auto& [code, life] : l.byCode) {
            if (!life.startAfter || life.noticed || now - life.since < notice) continue;
            life.noticed = true;
            late.push_back(code);
        }
    }
    for (const auto& code : late) logger().Error("协议实例(code=" + code + ")停止后仍未结束，将在其结束后重新启动");
}

std::size_t PendingRestarts() {
    auto& l = lives();
    std::lock_guard lock(l.mu);
    std::size_t n = 0;
    for (const auto& [code, life] : l.byCode) n += life.startAfter ? 1 : 0;
    return n;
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
    auto& l = lives();
    {
        std::lock_guard lock(l.mu);
        ++l.closing;  // from here no start begins or registers
    }
    struct Reopen {
        Lives& l;
        ~Reopen() {
            std::lock_guard lock(l.mu);
            --l.closing;
        }
    } reopen{l};
    cancelStarts();
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(l.mu);
            seen = l.changes;
        }
        // Each object once; a later pass stops those registered meanwhile.
        stopRegistered(StopWalk::Unstopped);
        Lock lock(l.mu);
        if (!l.changed.wait_until(lock, deadline, [&] { return nothingRunsLocked(l) || l.changes != seen; }))
            return false;
        if (nothingRunsLocked(l)) return true;
    }
}

bool StopTask() { return StopTask(std::chrono::seconds(1)); }

bool StopTask(std::chrono::milliseconds tick) {
    try {
        cancelStarts();
        stopRegistered(StopWalk::EveryWithNotice);
        int failed = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += tick;
            // A check at each tick; the last end makes it at once.
            if (waitNothingRuns(next)) {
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
