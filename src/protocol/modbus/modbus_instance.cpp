/*
 * Runs one Modbus channel: it opens the serial or TCP link, trying again until it opens or a stop
 * arrives, and then polls the devices over it. WriteData plans writes on the calling thread and
 * puts them in a queue, which the loop empties before each device and each function code, so the
 * link stays with one thread. Over TCP the decodings are run by the loop while it waits for an
 * answer, or handed off when cycles fill the period. The write queue is open just while Run is
 * active, which bounds how long a writer can be kept waiting.
 */
#include "protocol/modbus/modbus_instance.h"

#include <algorithm>

#include "core/logger.h"
#include "internal/modbus/client.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::modbus {

namespace {

core::Logger& logger() { return core::AppLogger(); }

// Once handed off, the queued decodings and settlings go once there are this many (about one
// device's answers and its settling), so that a pool thread is woken once per collection
// rather than per answer; the period's end and a device's next turn hand off the rest.
constexpr std::size_t kDecodeBatch = 3;

template <class H>
void applySerial(H& h, const ModbusInstance& in, std::chrono::milliseconds timeout) {
    if (in.BaudRate != 0) h.BaudRate = static_cast<int>(in.BaudRate);
    if (in.DataBits != 0) h.DataBits = static_cast<int>(in.DataBits);
    if (in.StopBits != 0) h.StopBits = static_cast<int>(in.StopBits);
    h.Parity = in.Parity;
    h.Timeout = timeout;
    h.IdleTimeout = std::chrono::milliseconds(0);
}

}  // namespace

ModbusInstance::ModbusInstance(DeviceList devices) : PollingInstance(std::move(devices)) {}

// Members are destroyed after this body, before the base that was given the devices, so decoding_
// finishes its work while the base still exists.
ModbusInstance::~ModbusInstance() { writeDataCh_.Close(); }

std::chrono::milliseconds ModbusInstance::LinkTimeout() const {
    // A Timeout of 0 or 50 gives 100 ms; 3000 stays 3000.
    return std::chrono::milliseconds(std::max<std::int64_t>(Timeout, 100));
}

void ModbusInstance::Run(std::function<void()> onExit) {
    const auto recover = [this](const std::string& what) {
        logger().Error(linkPrefix() + "执行时发生异常", {{"recover", what}});
    };
    writeDataCh_.Open();
    try {
        RunDevices(
            [&] {
                // A failure of the loop is caught inside the callback, so the queue is closed and
                // RunDevices sees a normal return. The outer handlers take what RunDevices itself
                // throws.
                try {
                    run();
                } catch (const std::exception& e) {
                    recover(e.what());
                } catch (...) {
                    recover("unknown exception");
                }
                // Writes after the loop are refused, never left waiting.
                writeDataCh_.Close();
            },
            onExit);
    } catch (const std::exception& e) {
        recover(e.what());
    } catch (...) {
        recover("unknown exception");
    }
    // RunDevices may have thrown before the loop ran, in which case the queue is still open here.
    writeDataCh_.Close();
}

void ModbusInstance::Stop() {
    RequestStop();
    logger().Error(linkPrefix() + "进行Stop操作");
}

void ModbusInstance::run() {
    const auto timeout = LinkTimeout();
    const bool serial = ModType == "rtu" || ModType == "ascii";
    // The match is exact, so "TCP" or "Rtu" ends the instance with this error instead of falling
    // back to another transport.
    if (!serial && ModType != "tcp") {
        logger().Error("暂不支持协议实例指定的ModType:" + ModType + "，即将停止采集");
        return;
    }
    const std::string kind = ModType == "rtu" ? "rtu" : "ascii";
    // Each attempt builds a fresh link and handler; the loop is left by a stop or once a link has
    // opened and been polled.
    while (true) {
        std::unique_ptr<internal::modbus::ClientHandler> link;
        std::unique_ptr<ModbusHandler> handler;
        std::string failure;
        if (ModType == "rtu") {
            auto h = std::make_unique<internal::modbus::RTUClientHandler>(Port);
            applySerial(*h, *this, timeout);
            h->Stop = StopWatch().get();
            // The wrapper holds a reference to the object, not to the pointer, so moving h into
            // link below leaves it valid. Declared after link, handler is also destroyed first.
            handler = std::make_unique<RTUHandler>(*h);
            link = std::move(h);
            failure = linkPrefix() + "使用串口" + Port + "进行modbus rtu连接失败";
        } else if (ModType == "ascii") {
            auto h = std::make_unique<internal::modbus::ASCIIClientHandler>(Port);
            applySerial(*h, *this, timeout);
            h->Stop = StopWatch().get();
            handler = std::make_unique<ASCIIHandler>(*h);
            link = std::move(h);
            failure = linkPrefix() + "使用串口" + Port + "进行modbus ascii连接失败";
        } else {
            const std::string address = Ip + ":" + Port;
            auto h = std::make_unique<internal::modbus::TCPClientHandler>(address);
            h->Timeout = timeout;
            h->IdleTimeout = std::chrono::milliseconds(0);
            h->Stop = StopWatch().get();
            // Set for TCP alone, matching the deferred queue that pollLoop passes to TCP
            // collections. The batch size counts when work is handed off; when the loop decodes
            // itself, a single queued item is run.
            h->Meanwhile = [this] { runDecoding(kDecodeBatch); };
            handler = std::make_unique<TcpHandler>(*h);
            link = std::move(h);
            failure = linkPrefix() + "使用地址" + address + "进行modbus tcp连接失败";
        }

        if (auto opened = link->Connect(); !opened) {
            if (!IsRunning()) return;  // cut by the stop
            logger().Error(failure, {{"error", opened.error().message}});
            DeviceOffline();
            // A stop may have arrived during DeviceOffline, so it is looked at again before
            // another attempt.
            if (!IsRunning()) return;
            if (serial) logger().Info(linkPrefix() + "开始重试使用串口" + Port + "进行modbus " + kind + "连接");
            continue;
        }
        pollLoop(*handler, *link);
        // Later reconnects are made by the Reconnect hook on the same link, so the end of the poll
        // loop is the end of the run.
        return;
    }
}

void ModbusInstance::pollLoop(ModbusHandler& handler, internal::modbus::ClientHandler& link) {
    // Closes the link on every way out, an exception included. Being declared first, it is
    // destroyed after the hooks that refer to the link.
    struct CloseAtEnd {
        ModbusInstance& self;
        internal::modbus::ClientHandler& link;
        ~CloseAtEnd() {
            if (auto r = link.Close(); !r) {
                logger().Error("Modbus协议实例" + self.Name + ", code=" + self.Code + "执行结束后关闭连接发生异常",
                               {{"error", r.error().message}});
            }
        }
    } closeAtEnd{*this, link};

    // The Collect hook refers to this object, so it has to live until PollCycles returns.
    const std::function<void()> drain = [this, &handler] { drainWrites(handler); };
    PollHooks hooks;
    hooks.Reconnect = [this, &handler, &link] {
        handler.Lock();
        (void)link.Close();
        auto opened = link.Connect();
        handler.Unlock();
        // A reconnect that fails because of a stop is not logged as an error.
        if (!opened && IsRunning()) {
            logger().Error(linkPrefix() + "进行断线重连发生异常，重连失败", {{"error", opened.error().message}});
        }
        return opened.has_value();
    };
    hooks.BeforeDevice = drain;
    // Over TCP the decodings queue up for the loop to run, or hand off, while an answer is on
    // the way; on a serial line each collection's decodings go to the pool as one task.
    DeferredWork* deferred = ModType == "tcp" ? &decoding_ : nullptr;
    hooks.Collect = [&handler, &drain, deferred](ModbusDevice& device, WaitGroup& wait) {
        return device.CollectData(handler, wait, drain, deferred);
    };
    // With a batch of 1 whatever is queued gets started, so a remainder smaller than kDecodeBatch
    // is not left lying.
    hooks.Flush = [this] { runDecoding(1); };
    // A loop with time to spare decodes while it waits for its answers; one that takes its
    // whole period (or has none) hands the decoding off and keeps to the link. It goes back
    // once a cycle takes less than half the period.
    hooks.CycleEnded = [this](base::BaseInstance::Clock::duration took) {
        // With a period of 1000 ms, a cycle of 1200 ms turns the hand-off on, one of 700 ms leaves
        // it as it was and one of 400 ms turns it off; the gap keeps it from flipping on small
        // changes. A period of 0 or less turns it on after the first cycle.
        const auto period = std::chrono::milliseconds(std::max<std::int64_t>(Period, 0));
        if (took >= period) {
            handOff_ = true;
        } else if (took < period / 2) {
            handOff_ = false;
        }
    };
    PollCycles(hooks);
}

void ModbusInstance::runDecoding(std::size_t batch) {
    if (handOff_) {
        decoding_.Start(batch);
    } else {
        decoding_.Run();
    }
}

// Goes on until the queue is empty, so writes added meanwhile are sent in the same pass. A write
// that fails is logged and not put back.
void ModbusInstance::drainWrites(ModbusHandler& handler) {
    while (auto vo = writeDataCh_.TryTake()) ModbusWriteData(handler, *vo);
}

void ModbusInstance::ModbusWriteData(ModbusHandler& handler, const WriteDataVo& vo) {
    internal::modbus::client c(handler.GetHandler());
    internal::modbus::Outcome<internal::modbus::Bytes> r;
    if (vo.Function == "05" || vo.Function == "06") {
        if (vo.Data.size() == 1) {
            logger().Error("写入数据发生时数据转换发生异常", {{"error", "a register value needs 2 bytes, got 1"}});
            return;
        }
        // High byte first: the bytes 0x01 0x2C give 300. Empty data writes 0, a single byte was
        // refused above, and bytes after the second are ignored.
        const uint16_t v = vo.Data.size() >= 2 ? static_cast<uint16_t>(vo.Data[0] << 8 | vo.Data[1]) : 0;
        r = vo.Function == "05" ? c.WriteSingleCoil(vo.SlaveId, vo.Address, v)
                                : c.WriteSingleRegister(vo.SlaveId, vo.Address, v);
    } else if (vo.Function == "15") {
        r = c.WriteMultipleCoils(vo.SlaveId, vo.Address, vo.Quantity, CoilBytes(vo.CoilValStr));
    } else if (vo.Function == "16") {
        r = c.WriteMultipleRegisters(vo.SlaveId, vo.Address, vo.Quantity, vo.Data);
    } else {
        logger().Error("写入数据功能码不匹配，当前功能码为" + vo.Function);
        return;
    }
    // The failure can only be logged, because WriteData has already queued the request and does
    // not wait for its result.
    if (!r) {
        logger().Error("使用功能码" + vo.Function + "向SlaveId=" + std::to_string(vo.SlaveId) +
                           ", Start=" + std::to_string(vo.Address) + ", Length=" + std::to_string(vo.Quantity) +
                           "写入数据发生异常",
                       {{"error", r.error().message}});
    }
}

std::string ModbusInstance::WriteData(const models::common::WriteDataParams& params) {
    std::string answer;
    base::ForEachRequestedDevice(Devices(), params, [&](const base::DeviceConfig& cfg, const auto& requested) {
        std::vector<std::pair<WritePoint, std::string>> selected;
        selected.reserve(requested.size());
        for (const auto& [p, value] : requested) {
            selected.push_back({WritePoint{p->Code, p->Function, p->ReadSeparately, p->Start, p->Length, p->DataType,
                                           p->WriteValueFormula, p->ValueFormula},
                                value});
        }
        // The answer text comes from the planning, not from the device: its lines are added before
        // the requests are queued.
        DeviceWrites plan = PlanDeviceWrites(cfg.Device.Code, cfg.Device.SlaveId, selected, base::ApplyValueFormula);
        answer += plan.Lines;
        for (auto& vo : plan.Requests) {
            // May block the calling thread while the queue is full. Requests of this device queued
            // before the refusal are not taken back.
            if (!writeDataCh_.Put(std::move(vo))) {
                // The instance takes no further writes: the devices after this one are not handled.
                const std::string line = "协议实例(code=" + Code + ")未在运行，无法写入数据";
                logger().Error(line);
                answer += line + "\n";
                return false;
            }
        }
        return true;
    });
    return answer;
}

base::Driver ModbusDriver() {
    // Copies the link settings from the stored row; a new setting on ModbusInstance keeps its
    // default unless it is added here.
    return base::DriverOf<ModbusInstance, ModbusDevice>([](ModbusInstance& i, const base::StoredInstance& row) {
        i.ModType = row.ModType;
        i.Port = row.Port;
        i.Ip = row.Ip;
        i.BaudRate = row.BaudRate;
        i.DataBits = row.DataBits;
        i.StopBits = row.StopBits;
        i.Parity = row.Parity;
    });
}

}  // namespace ranvex::protocol::modbus
