/*
 * Keeps one IEC 104 client link for a group of devices, requests data by interrogation and hands
 * the decoded values to the devices by common address. Run settles the link options, builds the
 * address lists and then waits for the stop while the client's callbacks do the work. Each
 * connection gets a loop thread that holds its first sweep until data transfer is confirmed or an
 * end of initialization arrives, and that ends when the connection is lost. mu_ guards the address
 * lists, the link parameters and the current loop, and threadsMu_ guards the thread handles.
 */
#include "protocol/iec104/iec104_instance.h"

#include <algorithm>
#include <cstddef>
#include <memory_resource>

#include "core/logger.h"
#include "internal/iecp5/asdu/command.h"
#include "internal/iecp5/asdu/monitor.h"
#include "models/config/protocol_word.h"
#include "platform/log/console.h"
#include "platform/service/join_later.h"

namespace ranvex::protocol::iec104 {

namespace {

core::Logger& logger() { return core::AppLogger(); }

std::chrono::seconds secs(std::int64_t s) { return std::chrono::seconds(s); }

// One value per object address: of a unit that names an address twice, the later value.
void keepLastPerAddress(ObjectValues& values) {
    const auto byAddress = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Strictly ascending addresses cannot repeat, so such a unit needs no sorting.
    if (std::adjacent_find(values.begin(), values.end(), [](const auto& a, const auto& b) {
            return a.first >= b.first;
        }) == values.end()) {
        return;
    }
    // A stable sort keeps arrival order among equal addresses, so the last of each run is the
    // latest. (5,a), (3,b), (5,c) becomes (3,b), (5,a), (5,c), and the loop below keeps (3,b) and
    // (5,c).
    std::stable_sort(values.begin(), values.end(), byAddress);
    std::size_t out = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i + 1 < values.size() && values[i + 1].first == values[i].first) continue;
        values[out++] = values[i];
    }
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(out), values.end());
}

}  // namespace

Iec104Instance::Iec104Instance(DeviceList devices) : DeviceInstance(std::move(devices)) {}

// The loop threads use this object, so they are ended before its members go.
Iec104Instance::~Iec104Instance() { endLoop(); }

// Sends nothing and answers with an empty text, whatever the request holds.
std::string Iec104Instance::WriteData(const models::common::WriteDataParams&) { return {}; }

cs104::ClientOption Iec104Instance::Options() const {
    cs104::ClientOption o;
    cs104::Config cfg = cs104::DefaultConfig();
    // The four time-outs are in seconds; zero or a negative number keeps the default.
    if (Timeout > 0) cfg.ConnectTimeout0 = secs(Timeout);
    if (SendUnAckTimeout1 > 0) cfg.SendUnAckTimeout1 = secs(SendUnAckTimeout1);
    if (RecvUnAckTimeout2 > 0) cfg.RecvUnAckTimeout2 = secs(RecvUnAckTimeout2);
    if (IdleTimeout3 > 0) cfg.IdleTimeout3 = secs(IdleTimeout3);
    // A window past 16 bits is out of range as it stands, not cut to fit.
    std::optional<std::string> bad;
    if (SendUnAckLimitK > 0) {
        if (SendUnAckLimitK > 0xFFFF) bad = "SendUnAckLimitK \"k\" not in [1, 32767]";
        // The cap matters as much as the message: a plain cast would turn 65537 into 1, which
        // looks like a valid window.
        cfg.SendUnAckLimitK = static_cast<std::uint16_t>(std::min<std::int64_t>(SendUnAckLimitK, 0xFFFF));
    }
    if (RecvUnAckLimitW > 0) {
        if (RecvUnAckLimitW > 0xFFFF && !bad) bad = "RecvUnAckLimitW \"w\" not in [1, 32767]";
        cfg.RecvUnAckLimitW = static_cast<std::uint16_t>(std::min<std::int64_t>(RecvUnAckLimitW, 0xFFFF));
    }
    // Checked on a copy, so that anything Valid may change in its object stays out of cfg.
    cs104::Config check = cfg;
    if (auto v = check.Valid(); !v && !bad) bad = v.error().message;
    if (bad) {
        logger().Warn(prefix() + "的链路参数超出范围，使用默认的链路参数", {{"error", *bad}});
        // One value out of range discards all the link settings above, the connect time-out
        // included.
        cfg = cs104::DefaultConfig();
    }
    o.SetConfig(cfg);

    asdu::Params p;
    // Sizes that are not set fall back to 2, 2 and 3 bytes, the field sizes of standard IEC 104.
    p.CauseSize = CauseSize > 0 ? static_cast<int>(CauseSize) : 2;
    p.OrigAddress = 0;
    p.CommonAddrSize = CommonAddrSize > 0 ? static_cast<int>(CommonAddrSize) : 2;
    p.InfoObjAddrSize = InfoObjAddrSize > 0 ? static_cast<int>(InfoObjAddrSize) : 3;
    p.InfoObjTimeZone = asdu::TimeZone::UTC();
    o.SetParams(p);

    o.SetAutoReconnect(true);
    // This interval is in milliseconds, unlike the time-outs above, and 0 means five seconds.
    if (ReconnectInterval == 0) {
        o.SetReconnectInterval(std::chrono::milliseconds(5000));
    } else {
        o.SetReconnectInterval(std::chrono::milliseconds(ReconnectInterval));
    }
    (void)o.AddRemoteServer("tcp://" + Ip + ":" + Port);
    return o;
}

void Iec104Instance::Run(std::function<void()> onExit) {
    const cs104::ClientOption options = Options();
    {
        std::unique_lock lock(mu_);
        linkParams_ = options.params();
        // The devices need these sizes before they are initialized, since InitDriver refuses
        // addresses that the link cannot encode.
        for (const auto& d : Devices()) d->SetLinkParams(linkParams_);
    }
    RunDevices([&] {
        {
            std::unique_lock lock(mu_);
            // Cleared first, so that running again does not enter a device twice and deliver its
            // values twice.
            commonAddrDeviceMap_.clear();
            for (const auto& d : Devices()) {
                for (int ca : d->getCommonAddrs()) commonAddrDeviceMap_[ca].push_back(d);
            }
        }
        cs104::Client client(*this, options, makeDialer_ ? makeDialer_() : nullptr);
        client.SetOnConnectHandler([this](cs104::Client& c) { onConnect(c); });
        client.SetOnActiveHandler([this](cs104::Client& c) { onActive(c); });
        client.SetConnectionLostHandler([this](cs104::Client& c) { onConnectionLost(c); });
        client.SetConnectionFailedHandler([this](cs104::Client&) {
            // A failure that arrives while the instance is stopping raises no alarm.
            if (IsRunning()) DeviceOfflineAlarm();
        });
        if (!options.server()) {
            // An address that does not parse never connects: count it as failed
            // attempts, so that the devices show offline.
            badServerLoop("tcp://" + Ip + ":" + Port);
        } else {
            (void)client.Start();
            StopWatch()->Wait();
        }
        logger().Info(prefix() + "停止执行");
        client.Close();
        client.Wait();
        // The loop thread holds a plain pointer to client, a local of this callback, so it must be
        // joined before the scope ends. Coming after Close and Wait, this also catches a loop
        // started while the client was shutting down.
        endLoop();
    }, onExit);
}

void Iec104Instance::badServerLoop(const std::string& server) {
    cs104::ClientOption probe;
    // Options drops the result of parsing the address, so it is parsed again here just to get the
    // error text for the log.
    auto r = probe.AddRemoteServer(server);
    logger().Error(prefix() + "的服务器地址无效，无法连接", {{"error", r ? std::string("empty remote server")
                                                                          : r.error().message}});
    const auto pause = std::chrono::milliseconds(ReconnectInterval > 0 ? ReconnectInterval : 5000);
    // The first pass comes at once and the next ones after each pause; the wait returns true on a
    // stop, which ends the loop.
    do {
        if (IsRunning()) DeviceOfflineAlarm();
    } while (!StopWatch()->WaitFor(pause));
}

void Iec104Instance::Stop() {
    // Only signals the loop thread. Joining it is left to Run and the destructor, so Stop does not
    // wait for a sweep under way.
    if (RequestStop()) (void)cancelLoop();
}

void Iec104Instance::AddDevice(std::shared_ptr<IEC104Device> device) {
    if (!device) return;
    // Under the one lock, so that Run's rebuild of the address lists sees the device
    // in both the list and the address lists or in neither.
    std::unique_lock lock(mu_);
    // The order matters: the device gets the link parameters before it starts, and its common
    // addresses are read afterwards, from the index that InitDriver builds.
    device->SetLinkParams(linkParams_);
    StartDevice(device);
    AppendDevice(device);
    for (int ca : device->getCommonAddrs()) commonAddrDeviceMap_[ca].push_back(device);
}

void Iec104Instance::AddDevice(std::shared_ptr<base::BaseDevice> device) {
    if (!device) return;
    auto typed = std::dynamic_pointer_cast<IEC104Device>(device);
    // A device of another type is logged and not added.
    if (!typed) {
        base::LogForeignDevice(Code, *device);
        return;
    }
    AddDevice(std::move(typed));
}

std::shared_ptr<Iec104Instance::connectionLoop> Iec104Instance::cancelLoop() {
    std::shared_ptr<connectionLoop> loop;
    {
        std::unique_lock lock(mu_);
        // Moving the pointer out under mu_ gives the loop to one caller; a second call finds null
        // and does nothing.
        loop = std::move(loop_);
    }
    if (loop) {
        std::lock_guard lock(loop->mu);
        // Set under the loop's own mutex, so the change cannot fall between the thread's test of
        // the flag and its wait, where the wake-up would be lost.
        loop->cancelled = true;
        loop->cv.notify_all();
    }
    return loop;
}

void Iec104Instance::endLoop() {
    (void)cancelLoop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMu_);
        // Taking the handles out first lets the joins run without threadsMu_, and no handle can be
        // joined twice.
        threads.swap(loopThreads_);
    }
    for (auto& t : threads) {
        // A thread that joins itself would deadlock, so its own handle is passed on to be joined
        // elsewhere.
        if (t.get_id() != std::this_thread::get_id()) t.join();
        else platform::service::JoinLater(std::move(t));  // the loop itself, on its way out
    }
}

void Iec104Instance::onConnect(cs104::Client& c) {
    if (!IsRunning()) return;
    endLoop();  // a loop left from an earlier connection
    // Asks the outstation to start data transfer; the sweep is not sent here, because the link
    // carries no data before the confirmation.
    c.SendStartDt();
    // Each connection has flags of its own, and the thread shares their ownership, so cancelling
    // an old loop cannot touch a newer one.
    auto loop = std::make_shared<connectionLoop>();
    {
        std::unique_lock lock(mu_);
        loop_ = loop;
    }
    std::lock_guard lock(threadsMu_);
    loopThreads_.emplace_back([this, loop, client = &c] { interrogationLoop(loop, client); });
}

void Iec104Instance::onActive(cs104::Client&) {
    if (!IsRunning()) return;
    // Online once data transfer is confirmed, not when TCP connects; and the first
    // interrogation need not wait for an end of initialization that may never come.
    RecoverDeviceOfflineAlarm();
    signalFirstSweep();
}

void Iec104Instance::onConnectionLost(cs104::Client&) {
    if (IsRunning()) logger().Error(prefix() + "连接断开");
    endLoop();
}

void Iec104Instance::signalFirstSweep() {
    std::shared_ptr<connectionLoop> loop;
    {
        std::shared_lock lock(mu_);
        loop = loop_;
    }
    if (!loop) return;
    std::lock_guard lock(loop->mu);
    // The flag stays set, so a signal that comes before the thread begins to wait still counts,
    // and a second signal does not cause another first sweep.
    loop->signalled = true;
    loop->cv.notify_all();
}

void Iec104Instance::interrogationLoop(std::shared_ptr<connectionLoop> loop, cs104::Client* client) {
    {
        std::unique_lock lock(loop->mu);
        loop->cv.wait(lock, [&] { return loop->signalled || loop->cancelled; });
        // Cancellation wins when both flags are set, so a connection already lost is not
        // interrogated.
        if (loop->cancelled) return;
    }
    if (IsRunning() && client->IsConnected()) sweep(*client, true);
    // Without a period, each connection gets its one interrogation and the thread ends; later
    // values are those the outstation sends by itself.
    if (Period <= 0) return;
    const auto period = std::chrono::milliseconds(Period);
    while (IsRunning()) {
        {
            std::unique_lock lock(loop->mu);
            // True only on cancellation. A full period without it returns false and leads to the
            // next sweep, and a spurious wake-up does not shorten the wait.
            if (loop->cv.wait_for(lock, period, [&] { return loop->cancelled; })) {
                logger().Error("收到停止信号，结束IEC104协议（code:" + Code + "）的数据推送协程");
                return;
            }
        }
        if (IsRunning() && client->IsConnected()) sweep(*client, false);
    }
}

void Iec104Instance::sweep(cs104::Client& client, bool first) {
    std::vector<int> addrs;
    {
        std::shared_lock lock(mu_);
        // The addresses are copied so that mu_ is not held while commands are sent.
        for (const auto& [ca, list] : commonAddrDeviceMap_) addrs.push_back(ca);
    }
    for (int ca : addrs) {
        // The cast loses nothing for addresses that passed the encoder check in InitDriver. A
        // failed command is logged and the remaining addresses still get theirs.
        auto r = asdu::InterrogationCmd(client, {false, false, asdu::Activation}, static_cast<std::uint16_t>(ca),
                                        asdu::QOIStation);
        if (r) continue;
        const ErrorKind kind = r.error().kind;
        const char* tail = kind == ErrorKind::Inactive ? "的总召唤命令时连接还未开启数据传输"
                           : kind == ErrorKind::Closed ? "的总召唤命令时连接已经关闭"
                                                       : "的总召唤命令发生异常";
        logger().Error(prefix() + (first ? "连接成功后发送公共地址：" : "周期发送公共地址：") + std::to_string(ca) + tail,
                       {{"error", r.error().message}});
    }
}

Result<void> Iec104Instance::ASDUHandler(asdu::Connect&, asdu::ASDU& a) {
    // Handled before the address lookup, because it releases the sweep of the whole connection
    // even if no device has this common address.
    if (a.Type == asdu::M_EI_NA_1) {
        signalFirstSweep();
        return {};
    }
    DeviceList targets;
    {
        std::shared_lock lock(mu_);
        const auto it = commonAddrDeviceMap_.find(a.CommonAddr);
        if (it == commonAddrDeviceMap_.end()) return {};
        // The copy keeps the devices alive and lets the values be delivered without holding mu_.
        targets = it->second;
    }
    // A full unit's values fit; a larger one goes on to the heap.
    alignas(std::max_align_t) std::byte arena[2048];
    std::pmr::monotonic_buffer_resource buffer(arena, sizeof arena);
    // Declared after the arena and its resource, so it is destroyed before them. The memory ends
    // with this call, so a device must not keep a reference to the values.
    ObjectValues values(&buffer);
    // Reserved in one step, because a monotonic resource does not reuse the blocks a growing
    // vector leaves behind.
    values.reserve(static_cast<std::size_t>(a.Variable.Number));
    switch (a.Type) {
        case asdu::M_SP_NA_1:
        case asdu::M_SP_TA_1:
        case asdu::M_SP_TB_1:
            // Types with and without a time tag share one branch, since only the object address
            // and the value go on to the devices.
            for (const auto& v : asdu::GetSinglePoint(a)) values.emplace_back(v.Ioa, Value{v.Value});
            break;
        case asdu::M_DP_NA_1:
        case asdu::M_DP_TA_1:
            for (const auto& v : asdu::GetDoublePoint(a)) {
                values.emplace_back(v.Ioa, Value{DoublePointState{asdu::Value(v.Value)}});
            }
            break;
        case asdu::M_ME_NA_1:
        case asdu::M_ME_TA_1:
        case asdu::M_ME_ND_1:
        case asdu::M_ME_TD_1:
            for (const auto& v : asdu::GetMeasuredValueNormal(a)) values.emplace_back(v.Ioa, Value{v.Value});
            break;
        case asdu::M_ME_NC_1:
        case asdu::M_ME_TC_1:
        case asdu::M_ME_TF_1:
            for (const auto& v : asdu::GetMeasuredValueFloat(a)) values.emplace_back(v.Ioa, Value{v.Value});
            break;
        default: {
            platform::log::WriteConsole("暂未支持当前的asdu类型" + asdu::String(a.Type) + "\n");
            // An unsupported type is dropped with a console line and still counts as handled for
            // the caller.
            return {};
        }
    }
    keepLastPerAddress(values);
    if (values.empty()) return {};
    // Several devices may share a common address; each gets the full list and picks out its own
    // points.
    for (const auto& d : targets) d->resolveData(a.CommonAddr, values);
    return {};
}

void Iec104Instance::DeviceOfflineAlarm() { OfflinePass(); }

void Iec104Instance::RecoverDeviceOfflineAlarm() {
    for (const auto& d : Devices()) {
        // Only devices whose row has State 1 are settled and get a cycle end; the others stay as
        // they are.
        if (d->DeviceRow()->State != 1) continue;
        d->SettleOnline();
        d->FinishCollectOper();
    }
}

base::Driver Iec104Driver() {
    return base::DriverOf<Iec104Instance, IEC104Device>([](Iec104Instance& i, const base::StoredInstance& row) {
        constexpr auto kColumns = models::config::kIec104Columns;
        i.Ip = row.Ip;
        i.Port = row.Port;
        // kColumns holds member pointers, and the plain dot binds tighter than the
        // pointer-to-member operator, so this reads the member of row that kColumns.CauseSize
        // selects.
        i.CauseSize = row.*kColumns.CauseSize;
        i.CommonAddrSize = row.*kColumns.CommonAddrSize;
        i.InfoObjAddrSize = row.*kColumns.InfoObjAddrSize;
        i.SendUnAckLimitK = row.SendUnAckLimitK;
        i.SendUnAckTimeout1 = row.SendUnAckTimeout1;
        i.RecvUnAckTimeout2 = row.RecvUnAckTimeout2;
        i.IdleTimeout3 = row.IdleTimeout3;
        i.RecvUnAckLimitW = row.RecvUnAckLimitW;
        i.ReconnectInterval = row.*kColumns.ReconnectInterval;
    });
}

}  // namespace ranvex::protocol::iec104
