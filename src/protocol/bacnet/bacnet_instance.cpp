/*
 * Polls one BACnet controller in a loop and writes values to it on request. Run settles the
 * network interface and hands the loop to RunDevices. The loop makes a client, reads the
 * controller's maximum APDU, sizes the read groups of the devices with it and then collects device
 * by device, replacing the client once a collection reports that nothing was answered. WriteData
 * works beside the loop with a client of its own, converting values and sending them in batches.
 * The loop and Stop share collecting_ under collectingMu_, and maxApdu_ lets a device added later
 * get its groups without another read.
 */
#include "protocol/bacnet/bacnet_instance.h"

#include <charconv>
#include <cmath>

#include "core/logger.h"
#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/log/log.h"
#include "platform/net/address.h"
#include "protocol/base/write_step.h"
#include "tools/plain_log.h"

namespace ranvex::protocol::bacnet {

using namespace internal::bacnet;

namespace {

core::Logger& logger() { return core::AppLogger(); }

core::Fields fieldsOf(const log::Fields& f) {
    core::Fields out;
    for (const auto& [k, v] : f) out.push_back({k, v});
    return out;
}

// The stack's log lines, on the process logger.
class AppLogSink final : public log::Sink {
public:
    // The location passed on is this line, not the place in the stack that logged.
    void Write(log::Level level, std::string_view msg, const log::Fields& f) override {
        logger().Log(level, msg, fieldsOf(f), std::source_location::current());
    }
};

template <class F>
Result<F> parseFloat(const std::string& text) {
    std::string_view s(text);
    // from_chars takes a leading minus but no plus, so one plus is dropped here: "+5" parses as 5.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    F v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The range is that of F: "1e39" fails as float but passes as double.
    if (r.ec == std::errc::result_out_of_range) {
        return Fail(ErrorKind::Invalid, "parsing \"" + text + "\": value out of range");
    }
    // The whole text has to be used up, so "12abc" is refused although 12 was read from it.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
        return Fail(ErrorKind::Invalid, "parsing \"" + text + "\": invalid syntax");
    }
    return v;
}

// The objects of one write request, sent in batches sized by their encoded length, as
// the read groups are: a count of objects as large as the APDU length would never fit.
class WriteBatch {
public:
    WriteBatch(BacnetClient& client, std::uint32_t limit, base::WriteRefusals& refusals, std::string prefix)
        : client_(client),
          limit_(limit),
          budget_(GroupBudget(limit) > 6 ? GroupBudget(limit) - 6 : 0),
          refusals_(refusals),
          prefix_(std::move(prefix)) {}

    // Encodes the object alone to learn its size, then sends the waiting batch first if the object
    // would overfill it. With a budget of 1470 and 1460 octets waiting, an object of 20 triggers a
    // flush and starts the next batch at 20. An object larger than the budget still goes out, in a
    // batch of its own. With limit 0 nothing is split and everything waits for the final Flush.
    void Add(btypes::Object obj) {
        encoding::Encoder measure;
        btypes::MultiplePropertyData one;
        one.Objects.push_back(obj);
        measure.WriteMultiProperty(0, one);
        const std::size_t size = measure.Bytes().size() - 4;
        if (limit_ > 0 && !batch_.Objects.empty() && size_ + size > budget_) Flush();
        batch_.Objects.push_back(std::move(obj));
        size_ += size;
    }

    // A failed send is recorded once for the whole batch. The batch is emptied either way, so its
    // objects are not sent again and later batches still get their turn.
    void Flush() {
        if (batch_.Objects.empty()) return;
        if (auto r = client_.WriteMultiProperty(batch_); !r) {
            refusals_.Add(prefix_ + "通过bacnet执行数据写入命令发生异常", r.error().message);
        }
        batch_.Objects.clear();
        size_ = 0;
    }

private:
    BacnetClient& client_;
    const std::uint32_t limit_;
    const std::size_t budget_;
    base::WriteRefusals& refusals_;
    const std::string prefix_;
    btypes::MultiplePropertyData batch_;
    std::size_t size_ = 0;
};

}  // namespace

Result<WriteValue> ConvertWriteValue(const std::string& text, std::int64_t dataType) {
    switch (dataType) {
        case 0: {
            auto f = parseFloat<float>(text);
            if (!f) return Fail(f.error());
            // Cut toward zero; the low 32 bits of the whole number (-1 writes
            // 4294967295). NaN, infinities and numbers beyond 64 bits have no
            // whole number to cut.
            double whole = std::trunc(static_cast<double>(*f));
            // Checked before the cast, because converting a double outside the int64 range is
            // undefined; 9.2e18 lies just below 2^63. Within it the second cast keeps the low 32
            // bits: 5000000000 becomes 705032704.
            if (!std::isfinite(whole) || std::fabs(whole) >= 9.2e18) {
                return Fail(ErrorKind::Invalid, "parsing \"" + text + "\": value out of range");
            }
            return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
        }
        case 1: {
            auto f = parseFloat<float>(text);
            if (!f) return Fail(f.error());
            return *f;
        }
        case 2: {
            auto d = parseFloat<double>(text);
            if (!d) return Fail(d.error());
            return *d;
        }
        default: return text;
    }
}

std::string ChooseInterface() {
    auto ifs = platform::net::Interfaces();
    if (!ifs) {
        logger().Error("获取网卡信息失败", {{"error", ifs.error().message}});
        return "";
    }
    auto loopback = platform::net::ParseIpv4Prefix("127.0.0.1/8");
    for (const auto& i : *ifs) {
        for (const auto& a : i.Addresses) {
            if (loopback && loopback->Contains(a.Address)) continue;
            return i.Name;
        }
    }
    return "";
}

void BacnetInstance::Run(std::function<void()> onExit) {
    log::SetLogger(std::make_shared<AppLogSink>());
    log::SetPlainWriter(std::make_shared<std::function<void(std::string_view)>>(
        [](std::string_view line) { tools::PlainLog(line); }));
    // Kept in the member because createClient reads it from there.
    if (InterfaceName.empty()) InterfaceName = ChooseInterface();
    if (InterfaceName.empty()) {
        logger().Error(prefix() + "未指定网卡且查询不到系统中符合条件的网卡，无法使用bacnet进行数据采集");
        // RunDevices is not reached on this path, so onExit has to be called here.
        if (onExit) onExit();
        return;
    }
    RunDevices(
        [this] {
            try {
                run();
            } catch (const std::exception& e) {
                logger().Error(prefix() + "执行时发生异常", {{"recover", e.what()}});
            }
        },
        onExit);
}

// Returns a client that is not yet running, or null. An empty Port gives null without a log line;
// the other failures are logged here, so callers need not repeat the cause.
std::unique_ptr<BacnetClient> BacnetInstance::createClient() {
    if (Port.empty()) return nullptr;
    int port = 0;
    auto [ptr, ec] = std::from_chars(Port.data(), Port.data() + Port.size(), port);
    if (ec != std::errc() || ptr != Port.data() + Port.size()) {
        logger().Error(prefix() + "的端口配置错误", {{"error", "strconv.Atoi: parsing \"" + Port + "\": invalid syntax"}});
        return nullptr;
    }
    ClientOpts opts;
    opts.InterfaceName = InterfaceName;
    opts.Port = port;
    opts.timings = ClientTimings;
    auto c = NewClient(opts);
    if (!c) {
        logger().Error(prefix() + "创建Bacnet客户发生异常", {{"error", c.error().message}});
        return nullptr;
    }
    auto device = BacnetClient::ControllerDevice(Ip, static_cast<std::uint16_t>(port),
                                                 static_cast<btypes::ObjectInstance>(BacnetDeviceId));
    if (!device) {
        logger().Error(prefix() + "创建Bacnet客户时根据ip和端口构建mac时发生异常", {{"error", device.error().message}});
        (*c)->Close();
        // No BacnetClient has taken over the link yet, so it is closed here.
        return nullptr;
    }
    return std::make_unique<BacnetClient>(std::move(*c), std::move(*device));
}

void BacnetInstance::groupAll(std::uint32_t maxApdu) {
    // Stored before the device list is read, while AddDevice adds before it loads the value. A
    // device added meanwhile is therefore grouped by one side or the other, at worst by both.
    maxApdu_.store(maxApdu);
    for (const auto& d : Devices()) d->InitReadGroup(maxApdu);
}

void BacnetInstance::AddDevice(std::shared_ptr<base::BaseDevice> device) {
    PollingInstance::AddDevice(device);
    auto typed = std::dynamic_pointer_cast<BacnetDevice>(device);
    if (typed && maxApdu_.load() > 0) typed->InitReadGroup(maxApdu_.load());
}

// A client that is made and started; false when none could be made.
bool BacnetInstance::reconnect(std::unique_ptr<BacnetClient>& client) {
    // Port is also the local port, so the old client gives it up before a new one is made.
    if (client) client->Close();
    client = createClient();
    if (!client) return false;
    client->Run();
    if (auto r = client->SetMaxApdu(); !r) {
        logger().Error("获取 bacnet设备的最大apdu长度失败", {{"error", r.error().message}});
        // The client still counts as connected and the devices keep the groups they have. The 0
        // only stops AddDevice from grouping by an outdated length.
        maxApdu_.store(0);
    } else {
        groupAll(client->GetMaxApdu());
    }
    return true;
}

void BacnetInstance::Stop() {
    // The flag is set before the interrupt, so the loop finds it once the broken-off collection
    // returns. Holding the lock keeps the client alive during Interrupt, since the loop must clear
    // collecting_ before it can replace the client.
    RequestStop();
    std::lock_guard lock(collectingMu_);
    if (collecting_ != nullptr) collecting_->Interrupt();
}

void BacnetInstance::run() {
    std::unique_ptr<BacnetClient> client = createClient();
    // While this is false, client is not null; the loop below relies on that when it dereferences
    // client.
    bool reconnectRequest = true;
    if (client) {
        client->Run();
        if (auto r = client->SetMaxApdu(); !r) {
            logger().Error("获取 bacnet设备的最大apdu长度失败", {{"error", r.error().message}});
        } else {
            groupAll(client->GetMaxApdu());
            reconnectRequest = false;
        }
    }
    while (IsRunning()) {
        const auto start = Clock::now();
        const auto devices = Devices();
        base::WaitGroup wait;
        for (const auto& device : devices) {
            if (!IsRunning()) break;
            // Tested before each device, so a collection in which every group failed gives the
            // next device a new client within the same cycle. If that fails, the remaining devices
            // are left for the next cycle, which tries again.
            if (reconnectRequest && !reconnect(client)) {
                logger().Error("协议实例" + Name + ", code=" + Code + "进行Bacnet断线重连发生异常，重连失败");
                DeviceOffline();
                break;
            }
            if (device->NeedSkip()) {
                base::LogSkippedDevice(*device);
                continue;
            }
            wait.Add();
            {
                std::lock_guard lock(collectingMu_);
                // Published only for the length of the call, so Stop never reaches a client that
                // is being replaced.
                collecting_ = client.get();
            }
            reconnectRequest = device->CollectData(*client, wait);
            {
                std::lock_guard lock(collectingMu_);
                collecting_ = nullptr;
            }
        }
        wait.Wait();
        if (IsRunning()) SleepToPeriod(start);
    }
    if (client) client->Close();
}

std::string BacnetInstance::WriteData(const models::common::WriteDataParams& params) {
    if (!IsRunning()) {
        std::string line = prefix() + "已被标记为停止运行，无法执行数据写入命令";
        logger().Error(line);
        return line + "\n";
    }
    if (params.DeviceValues.empty()) return "";
    auto client = createClient();
    if (!client) {
        std::string line = prefix() + "创建bacnet连接失败，无法执行数据写入命令";
        logger().Error(line);
        return line + "\n";
    }
    client->Run();
    // Unlike the polling loop, a write is refused without the maximum APDU, because the batches
    // are sized by it.
    if (auto r = client->SetMaxApdu(); !r) {
        std::string line = prefix() + "获取 bacnet设备的最大apdu长度失败，无法执行数据写入命令";
        logger().Error(line, {{"error", r.error().message}});
        client->Close();
        return line + "\n";
    }
    base::WriteRefusals refusals;
    WriteBatch batch(*client, client->GetMaxApdu(), refusals, prefix());
    base::ForEachWrite(Devices(), params, refusals, [&](const base::DeviceConfig& cfg, const base::Point& p, std::string text) {
        const std::string pointPrefix = base::PointPrefix(cfg.Device.Code, p.Code);
        auto converted = ConvertWriteValue(text, p.DataType);
        if (!converted) {
            refusals.Add(pointPrefix + "写入数据数据根据类型配置dataType=" + std::to_string(p.DataType) + "进行数据转换发生异常",
                         converted.error().message);
            return;
        }
        // Refuses only this point; the others are still written.
        if (p.InstanceNum < 0 || p.InstanceNum > btypes::kMaxInstance) {
            refusals.Add(pointPrefix + "的InstanceNum=" + std::to_string(p.InstanceNum) +
                             "超出BACnet对象实例号的范围(0-4194303)，无法写入",
                         "instance out of range");
            return;
        }
        btypes::Object obj = PointObject(p);
        std::visit([&](const auto& v) { obj.Properties[0].Data = v; }, *converted);
        // Priority 1 is the highest of BACnet's 16 command priorities, so the value overrides
        // those commanded at lower ones.
        obj.Properties[0].Priority = 1;
        batch.Add(std::move(obj));
    });
    // Sends the last, partly filled batch; it must come before Close, and before Take so that its
    // failure is reported.
    batch.Flush();
    client->Close();
    return refusals.Take();
}

base::Driver BacnetDriver() {
    return base::DriverOf<BacnetInstance, BacnetDevice>([](BacnetInstance& i, const base::StoredInstance& row) {
        i.Ip = row.Ip;
        i.Port = row.Port;
        i.BacnetDeviceId = row.BacnetDeviceId;
        i.InterfaceName = row.Transport;
    });
}

}  // namespace ranvex::protocol::bacnet
