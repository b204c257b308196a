/*
 * Runs one SNMP channel, with one client for polling and a second one for writes. Run settles the
 * transport and starts run, which builds the settings, connects until that succeeds or the
 * instance stops, and then polls the devices through two hooks, one to reconnect and one to
 * collect. WriteData makes writeClient_ when it is first needed and keeps it for later calls; Stop
 * and WriteData share it under writeMu_. SnmpDriver supplies the mapping from a stored row to the
 * instance's fields.
 */
#include "protocol/snmp/snmp_instance.h"


#include "core/logger.h"
#include "models/common/request.h"
#include "models/config/protocol_word.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::snmp {

namespace {

core::Logger& logger() { return core::AppLogger(); }
namespace psnmp = platform::snmp;

// Errors after which the write client's connection is not worth keeping.
bool transportFailure(const Error& e) { return e.kind != ErrorKind::Protocol && e.kind != ErrorKind::Invalid; }

}  // namespace

SnmpInstance::SnmpInstance(DeviceList devices) : PollingInstance(std::move(devices)) {}

SnmpInstance::~SnmpInstance() = default;

ClientFields SnmpInstance::fields() const {
    ClientFields f;
    f.Name = Name;
    f.Code = Code;
    f.Timeout = Timeout;
    f.Ip = Ip;
    f.Port = Port;
    f.Transport = Transport;
    f.ReadCommunity = ReadCommunity;
    f.AuthProtocol = AuthProtocol;
    f.AuthPassword = AuthPassword;
    f.PrivacyProtocol = PrivacyProtocol;
    f.PrivPassword = PrivPassword;
    f.Version = Version;
    f.SecurityLevel = SecurityLevel;
    f.ContextName = ContextName;
    f.Retries = Retries;
    return f;
}

void SnmpInstance::Run(std::function<void()> onExit) {
    // The comparison is case-sensitive, so "TCP" becomes "udp" too. It comes before the devices
    // start because the client settings and the log texts read Transport.
    if (Transport != "tcp" && Transport != "udp") Transport = "udp";
    RunDevices([this] { run(); }, std::move(onExit));
}

void SnmpInstance::run() {
    // false asks for the read client's settings; WriteData passes true for its own. Settings that
    // cannot be built end the run at once, since only failed connections are retried.
    auto settings = ClientSettings(fields(), false);
    if (!settings) {
        if (settings.error().error.empty()) logger().Error(settings.error().text);
        else logger().Error(settings.error().text, {{"error", settings.error().error}});
        return;
    }
    settings->stop = StopWatch().get();
    std::unique_ptr<SnmpClient> client;
    while (true) {
        auto connected = connector_(*settings);
        if (connected) {
            client = std::move(*connected);
            break;
        }
        const core::Fields error{{"error", connected.error().message}};
        logger().Error(who() + "使用" + endpoint() + "进行SNMP连接失败", error);
        // The devices go offline first and the stop is checked after that, so a stopped instance
        // leaves the loop without another attempt.
        DeviceOffline();
        if (!IsRunning()) return;
        logger().Error(who() + "开始重试使用" + endpoint() + "进行SNMP连接", error);
    }

    PollHooks hooks;
    hooks.Reconnect = [&]() -> bool {
        // The old client is dropped before the new connect, so a failed attempt leaves client
        // empty. Collect dereferences it and therefore relies on running only after a successful
        // connect.
        if (client) client->Close();
        client.reset();
        auto again = connector_(*settings);
        if (!again) {
            logger().Error("协议实例" + Name + ", code=" + Code + "进行SNMP断线重连发生异常，重连失败",
                           {{"error", again.error().message}});
            return false;
        }
        client = std::move(*again);
        return true;
    };
    // The hook does nothing: writes do not pass through the loop.
    hooks.Collect = [&](SnmpDevice& device, base::WaitGroup& wait) { return device.CollectData(*client, wait, {}); };
    PollCycles(hooks);
    // client is null here when the last reconnect failed.
    if (client) client->Close();
}

void SnmpInstance::Stop() {
    // The stop is requested before the lock is tried, so that a write holding the lock can see it
    // in its later checks. Trying instead of waiting keeps Stop from lasting as long as a SET.
    RequestStop();
    // A SET in progress holds the lock; it drops the client itself once it sees the stop.
    std::unique_lock lock(writeMu_, std::try_to_lock);
    if (lock.owns_lock() && writeClient_) {
        writeClient_->Close();
        writeClient_.reset();
    }
}

std::string SnmpInstance::WriteData(const models::common::WriteDataParams& params) {
    const std::string stopped = who() + "已被标记为停止运行，无法执行数据写入命令";
    if (!IsRunning()) {
        logger().Error(stopped);
        return stopped + "\n";
    }
    base::WriteRefusals refusals;
    std::vector<VarBind> bindings;
    std::optional<std::string> encodeError;
    base::ForEachWrite(Devices(), params, refusals, [&](const base::DeviceConfig&, const base::Point& p, std::string value) {
        // A binding that cannot be encoded fails the whole SET, as one request does.
        const std::string cid = DottedCid(p.Cid1);
        auto name = psnmp::ParseOid(cid);
        auto v = psnmp::ValueFromText(psnmp::TypeFromDataType(p.DataType), value);
        if (!name || !v) {
            // Keeps the first error only, and a bad name is reported before a bad value. The
            // return ends this point alone; the remaining points are still visited, but the kept
            // error later stops the whole SET.
            if (!encodeError) encodeError = "point " + p.Code + " (" + cid + "): " + (!name ? name.error() : v.error()).message;
            return;
        }
        bindings.push_back(VarBind{std::move(*name), std::move(*v)});
    });
    std::string answer = refusals.Take();
    // With nothing to send and no encoding error, the refusals alone are the answer and no
    // connection is made.
    if (bindings.empty() && !encodeError) return answer;

    // Held until the method returns, so SETs of this instance go out one at a time and Stop cannot
    // close the client under one.
    std::lock_guard lock(writeMu_);
    if (!writeClient_) {
        auto settings = ClientSettings(fields(), true);
        if (!settings) {
            if (settings.error().error.empty()) logger().Error(settings.error().text);
            else logger().Error(settings.error().text, {{"error", settings.error().error}});
            return answer;
        }
        auto connected = connector_(*settings);
        if (!connected) {
            const std::string line = who() + "使用" + endpoint() + "写入数据时进行SNMP连接失败";
            logger().Error(line, {{"error", connected.error().message}});
            return line;
        }
        writeClient_ = std::move(*connected);
    }
    // Checked again because a stop may have arrived while this call waited for the lock or
    // connected.
    if (!IsRunning()) {
        logger().Error(stopped);
        writeClient_->Close();
        writeClient_.reset();
        return answer + stopped + "\n";
    }
    // An encoding error takes the same path as a failed SET. Its kind is Invalid, which
    // transportFailure does not count, so the connection is kept; after a transport failure the
    // client is dropped and the next write connects afresh.
    Result<void> sent = encodeError ? Result<void>(Fail(ErrorKind::Invalid, *encodeError)) : writeClient_->Set(bindings);
    if (!sent) {
        const std::string line = who() + "使用" + endpoint() + "写入数据失败";
        logger().Error(line, {{"error", sent.error().message}});
        answer += line + ": " + sent.error().message + "\n";
        if (transportFailure(sent.error())) {
            writeClient_->Close();
            writeClient_.reset();
        }
    }
    // Counterpart of the try_lock in Stop: if Stop could not get the mutex because of this write,
    // the client is closed here.
    if (!IsRunning() && writeClient_) {
        writeClient_->Close();
        writeClient_.reset();
    }
    return answer;
}

base::Driver SnmpDriver() {
    return base::DriverOf<SnmpInstance, SnmpDevice>([](SnmpInstance& i, const base::StoredInstance& row) {
        // kColumns holds pointers to members, which name the field of the shared row that carries
        // each of these SNMP values.
        constexpr auto kColumns = models::config::kSnmpColumns;
        i.Ip = row.Ip;
        i.Port = row.Port;
        i.Transport = row.Transport;
        i.ReadCommunity = row.*kColumns.ReadCommunity;
        i.AuthProtocol = row.AuthProtocol;
        i.AuthPassword = row.*kColumns.AuthPassword;
        i.PrivPassword = row.PrivPassword;
        i.PrivacyProtocol = row.*kColumns.PrivacyProtocol;
        i.Version = row.*kColumns.Version;
        i.SecurityLevel = row.*kColumns.SecurityLevel;
        i.ContextName = row.*kColumns.ContextName;
        i.Retries = row.Retries;
    });
}

}  // namespace ranvex::protocol::snmp
