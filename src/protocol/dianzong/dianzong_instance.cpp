/*
 * Drives one serial line: it connects a master, polls the instance's devices through it and slips
 * queued control commands in between the reads. Run starts the loop through RunDevices; run
 * repeats the connection attempt until it succeeds or the instance stops, and pollLoop then works
 * with that master until polling ends. WriteData does not touch the master: it plans commands and
 * puts them into writeDataCh_, from which the loop sends them in drainWrites.
 */
#include "protocol/dianzong/dianzong_instance.h"

#include <algorithm>

#include "core/logger.h"
#include "models/common/request.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::dianzong {

using internal::dianzong::Master;

namespace {
core::Logger& logger() { return core::AppLogger(); }
}  // namespace

std::chrono::milliseconds DianzongInstance::ResponseTimeout() const {
    // Timeouts below 100 ms are raised to that floor: 0 or 50 gives 100, while 500 stays 500.
    return std::chrono::milliseconds(std::max<std::int64_t>(Timeout, 100));
}

void DianzongInstance::Run(std::function<void()> onExit) {
    const auto recover = [this](const std::string& what) {
        logger().Error("电总" + linkPrefix() + "执行时发生异常", {{"recover", what}});
    };
    try {
        RunDevices(
            [&] {
                // Exceptions of the loop are caught inside the callback, so RunDevices sees it
                // return normally. The outer handlers cover what RunDevices itself throws.
                try {
                    run();
                } catch (const std::exception& e) {
                    recover(e.what());
                } catch (...) {
                    recover("unknown exception");
                }
            },
            onExit);
    } catch (const std::exception& e) {
        recover(e.what());
    } catch (...) {
        recover("unknown exception");
    }
}

void DianzongInstance::Stop() { RequestStop(); }

void DianzongInstance::run() {
    while (true) {
        // A new master for every attempt: nothing accumulates across failed opens.
        Master master;
        master.Address = Port;
        master.Logger = [](internal::dianzong::LogLevel level, const std::string& line) {
            if (level == internal::dianzong::LogLevel::Error) {
                logger().Error(line);
            } else {
                logger().Info(line);
            }
        };
        master.Timeout = ResponseTimeout();
        master.IdleTimeout = std::chrono::milliseconds(0);  // the line stays open between requests
        // A zero in the configuration leaves the master's own default in place for this setting
        // and the two below.
        if (BaudRate != 0) master.BaudRate = static_cast<int>(BaudRate);
        if (DataBits != 0) master.DataBits = static_cast<int>(DataBits);
        if (StopBits != 0) master.StopBits = static_cast<int>(StopBits);
        master.Parity = Parity;
        // The master receives a bare pointer and no share in ownership, so the stop watch must
        // outlive it.
        master.Stop = StopWatch().get();

        if (auto opened = master.Connect(); !opened) {
            logger().Error(linkPrefix() + "使用串口" + Port + "进行电总协议连接失败", {{"error", opened.error().message}});
            // The devices are marked offline before the stop is checked, so this also happens
            // after the last attempt.
            DeviceOffline();
            if (!IsRunning()) return;
            logger().Info(linkPrefix() + "开始重试使用串口" + Port + "进行电总协议连接");
            continue;
        }
        pollLoop(master);
        // Once a connection has opened, this loop is finished: later line failures are handled by
        // the Reconnect hook on the same master, and the end of polling ends the run.
        return;
    }
}

void DianzongInstance::pollLoop(Master& master) {
    // Closes the line on every way out of pollLoop, including an exception. The result can only be
    // logged here, since a destructor has no caller to report to.
    struct CloseAtEnd {
        DianzongInstance& self;
        Master& master;
        ~CloseAtEnd() {
            if (auto r = master.Close(); !r) {
                logger().Error("电总协议实例" + self.Name + ", code=" + self.Code + "执行结束后关闭连接发生异常",
                               {{"error", r.error().message}});
            }
        }
    } closeAtEnd{*this, master};

    const RequestFn send = [&master](const internal::dianzong::ProtocolDataUnit& pdu) { return master.Send(pdu); };
    const std::function<void()> drain = [this, &master] { drainWrites(master); };
    PollHooks hooks;
    // The old connection is closed first and the outcome ignored, because the line may already be
    // broken; only the new Connect decides the result.
    hooks.Reconnect = [this, &master] {
        (void)master.Close();
        if (auto opened = master.Connect(); !opened) {
            logger().Error(linkPrefix() + "进行电总协议断线重连发生异常，重连失败", {{"error", opened.error().message}});
            return false;
        }
        return true;
    };
    // The same drain serves as BeforeDevice and as the hook before each request, so a command
    // queued while a device with many groups is being read goes out before its next group.
    hooks.BeforeDevice = drain;
    hooks.Collect = [&](DianzongDevice& device, base::WaitGroup& wait) { return device.CollectData(send, wait, drain); };
    PollCycles(hooks);
}

void DianzongInstance::drainWrites(Master& master) {
    while (auto cmd = writeDataCh_.TryTake()) DianzongWriteData(master, *cmd);
}

// The outcome reaches the log alone. WriteData answers once its commands are queued, so its caller
// does not learn from the answer whether the send succeeded.
void DianzongInstance::DianzongWriteData(Master& master, const writeCmdVo& cmd) {
    auto r = master.Send(internal::dianzong::ProtocolDataUnit{cmd.Version, cmd.Address, cmd.Cid1, cmd.Cid2,
                                                              cmd.CommdInfo, {}});
    if (!r) {
        logger().Error("使用电总协议Version:" + cmd.Version + ", Address:" + std::to_string(cmd.Address) + "发送Cid1：" +
                           cmd.Cid1 + ", Cid2：" + cmd.Cid2 + ", CommdInfo：" + cmd.CommdInfo + "进行设备控制发生异常",
                       {{"error", r.error().message}});
    }
}

std::string DianzongInstance::WriteData(const models::common::WriteDataParams& params) {
    std::string answer;
    std::vector<writeCmdVo> commands;  // the request's set: equal commands count once
    base::ForEachRequestedDevice(Devices(), params, [&](const base::DeviceConfig& cfg, const auto& requested) {
        DeviceCommands plan = PlanDeviceCommands(cfg.Device, requested, base::ApplyValueFormula);
        answer += plan.Lines;
        // Commands keep the order of their first appearance across all devices of the request: A,
        // B, A is queued as A, B.
        for (auto& c : plan.Commands)
            if (std::find(commands.begin(), commands.end(), c) == commands.end()) commands.push_back(std::move(c));
        return true;
    });
    // One bounded wait for the whole request: a queue that the loop does not drain (the
    // line is down, or the instance has ended) is answered rather than waited on for ever.
    const auto deadline = std::chrono::steady_clock::now() + WriteQueueWait;
    // The deadline is one fixed point in time, not a wait per command: if the queue stays full,
    // five commands together wait about one WriteQueueWait, and each one left over gets its own
    // line in the answer.
    for (auto& c : commands) {
        // The text is built before the command is moved into Put, because the refusal line still
        // needs its fields.
        const std::string text = "Cid1：" + c.Cid1 + ", Cid2：" + c.Cid2 + ", CommdInfo：" + c.CommdInfo;
        if (!writeDataCh_.Put(std::move(c), deadline)) {
            std::string line = "电总协议实例(code=" + Code + ")的控制指令队列已满，控制指令(" + text + ")未能加入队列";
            logger().Error(line);
            answer += line + "\n";
        }
    }
    return answer;
}

base::Driver DianzongDriver() {
    // These settings take effect when run builds a master, which copies them on every connection
    // attempt.
    return base::DriverOf<DianzongInstance, DianzongDevice>([](DianzongInstance& i, const base::StoredInstance& row) {
        i.Port = row.Port;
        i.BaudRate = row.BaudRate;
        i.DataBits = row.DataBits;
        i.StopBits = row.StopBits;
        i.Parity = row.Parity;
    });
}

}  // namespace ranvex::protocol::dianzong
