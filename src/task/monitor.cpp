#include "task/monitor.h"

#include "core/logger.h"
#include "service/service.h"
#include "task/protocol_table.h"
#include "task/task_manager.h"
#include "protocol/device_registry.h"

namespace ranvex::task {

namespace {

using namespace std::chrono_literals;
namespace base = protocol::base;

core::Logger& logger() { return core::AppLogger(); }

void waitForOrder(EditQueue& queue, const MonitorOptions& o, std::chrono::milliseconds d) {
    if (o.Sleep) {
        o.Sleep(d);
    } else {
        queue.WaitForOrder(d, o.Stop);
    }
}

bool stopped(const MonitorOptions& o) { return o.Stop && o.Stop->Fired(); }

void stopPi(const TaskEdit& order) {
    InstanceRegistry* registry = RegistryOf(order.Protocol);
    if (!registry) return;
    if (auto running = registry->Get(order.Code)) {
        // The latest order wins: a restart still waiting for this code does not start it after the stop.
        CancelRestart(order.Code);
        (*running)->Stop();
    }
}

void startPiOrder(const TaskEdit& order) {
    // A stopped object keeps its code until its Run returns: the start waits for that end,
    // as a restart does, so that it is not lost.
    if (auto running = FindRunning(order.Code); running && running->StopRequested()) {
        RestartAfterEnd(order.Code, [code = order.Code] { startPiByCode(code); });
        return;
    }
    InstanceRegistry* registry = RegistryOf(order.Protocol);
    if (registry && registry->Has(order.Code)) return;
    startPiByCode(order.Code);
}

void restartPi(const TaskEdit& order, const MonitorOptions& options) {
    InstanceRegistry* registry = RegistryOf(order.Protocol);
    if (!registry) return;
    auto running = registry->Get(order.Code);
    if (!running) {
        startPiByCode(order.Code);
        return;
    }
    (*running)->Stop();
    // Orders that come faster than the instance ends wait as one.
    RestartAfterEnd(order.Code, [code = order.Code] { startPiByCode(code); });
}

void refreshDeviceConfig(const TaskEdit& order) {
    const std::string& code = order.Code;
    if (auto device = protocol::FindDevice(code)) {
        std::weak_ptr<protocol::ProtocolDevice> weak = device;
        device->UpdateConfig(
            [weak] {
                if (auto d = weak.lock()) d->StopPush();
            },
            [weak] {
                if (auto d = weak.lock()) {
                    (void)d->Init();
                    (void)d->Push();
                }
            });
        return;
    }

    const auto& services = service::ConfigServices;
    models::config::Device row;
    if (auto found = services.DeviceService.QueryByCode(code)) {
        row = std::move(*found);
    } else {
        logger().Error("刷新设备配置(code=" + code + ")时查询设备数据发生异常", {{"error", found.error().message}});
    }
    if (row.State != 1) return;

    auto pi = services.ProtocolInstanceService.QueryByCode(row.PiCode);
    if (!pi) {
        logger().Error("刷新设备配置(code=" + code + ")时查询设备的协议实例发生异常", {{"error", pi.error().message}});
        return;
    }
    const ProtocolEntry* entry = FindProtocol(pi->Protocol);
    if (!entry) return;
    auto running = entry->Registry->Get(row.PiCode);
    if (!running) return;
    auto driver = FindDriver(pi->Protocol);
    if (!driver) return;

    const std::int64_t period = RunPeriod(
        pi->Protocol, entry->Word->AddedDeviceTakesRunningPeriod ? (*running)->Period : pi->Period);
    auto device = BuildDevice(*driver, pi->Code, row, period,
                              {"刷新设备配置(code=" + code + ")的点位配置发生异常，此设备的配置刷新失败",
                               "刷新设备配置(code=" + row.Code + ")的阈值配置发生异常，此设备的配置失败"});
    if (!device) return;
    (*running)->AddDevice(std::move(device));
}

}  // namespace

void startPiByCode(const std::string& code) {
    auto row = service::ConfigServices.ProtocolInstanceService.QueryByCode(code);
    if (!row) {
        logger().Error("启动协议实例采集时查询协议实例数据发生异常", {{"error", row.error().message}});
        return;
    }
    if (row->State == 1) {
        startPi(*row);
    } else {
        logger().Error("协议实例配置还未启用，无法启动采集");
    }
}

void HandleTaskEdit(const TaskEdit& order, const MonitorOptions& options) {
    if (order.Type == kStopPi) {
        stopPi(order);
    } else if (order.Type == kStartPi) {
        startPiOrder(order);
    } else if (order.Type == kRestartPi) {
        restartPi(order, options);
    } else if (order.Type == kRefreshDeviceConfig) {
        refreshDeviceConfig(order);
    }
}

void MonitorTaskEdit(EditQueue& queue, const MonitorOptions& options) {
    while (!stopped(options) && (!options.KeepRunning || options.KeepRunning())) {
        LogLateRestarts(options.RestartNotice);
        auto order = queue.TryTake();
        if (!order) {
            waitForOrder(queue, options, 1s);
            continue;
        }
        HandleTaskEdit(*order, options);
    }
}

void MonitorTaskEdit(const platform::stop::StopSignal& stop) {
    MonitorOptions options;
    options.Stop = &stop;
    MonitorTaskEdit(TaskEditQueue(), options);
}

void WakeMonitor() { TaskEditQueue().Wake(); }

}  // namespace ranvex::task
