#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/iecp5/cs104/client.h"
#include "protocol/base/driver.h"
#include "protocol/base/driver_instance.h"
#include "protocol/iec104/iec104_device.h"

namespace ranvex::protocol::iec104 {

namespace cs104 = internal::iecp5::cs104;
namespace asdu = internal::iecp5::asdu;

// One channel to one IEC 104 outstation. Event-driven: Run starts the client
// station and waits for the stop; the station's threads deliver connections,
// data units and failed attempts.
class Iec104Instance : public base::DeviceInstance<IEC104Device>, public cs104::ClientHandlerInterface {
public:

    std::string Ip;
    std::string Port;
    std::int64_t CauseSize = 0, CommonAddrSize = 0, InfoObjAddrSize = 0;  // 0 or less: 2, 2, 3
    std::int64_t SendUnAckLimitK = 0, SendUnAckTimeout1 = 0, RecvUnAckTimeout2 = 0, IdleTimeout3 = 0,
                 RecvUnAckLimitW = 0;  // 0 or less: the link's defaults; times in seconds
    std::int64_t ReconnectInterval = 0;  // milliseconds; 0: 5000, negative: the link's default

    explicit Iec104Instance(DeviceList devices = {});
    ~Iec104Instance() override;

    // ProtocolInstance
    void Run(std::function<void()> onExit) override;
    void Stop() override;
    // Writing is not supported: every request is accepted and nothing is sent.
    std::string WriteData(const models::common::WriteDataParams& params) override;

    // Joins a device to the running instance: Init, registry, push task, the
    // device list and the lists of its common addresses.
    void AddDevice(std::shared_ptr<IEC104Device> device);
    void AddDevice(std::shared_ptr<base::BaseDevice> device) override;

    // The link settings made from the stored fields (also for tests).
    cs104::ClientOption Options() const;

    // Test seam: the dialer of the next Run's station.
    void SetDialer(std::function<std::unique_ptr<cs104::Dialer>()> make) { makeDialer_ = std::move(make); }

    // ClientHandlerInterface
    Result<void> ASDUHandler(asdu::Connect& c, asdu::ASDU& a) override;
    Result<void> ClockSyncHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> CounterInterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> InterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> ReadHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> ResetProcessHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
    Result<void> TestCommandHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }

    // The failed-attempt hook: one offline cycle for every enabled device.
    void DeviceOfflineAlarm();
    // Marks every enabled device online.
    void RecoverDeviceOfflineAlarm();

private:
    // The interrogation loop of one connection: its first-sweep signal and its
    // cancellation.
    struct connectionLoop {
        std::mutex mu;
        std::condition_variable cv;
        bool signalled = false;  // guarded by mu: a first-sweep signal is pending or was taken
        bool cancelled = false;  // guarded by mu
    };

    void onConnect(cs104::Client& c);
    void onActive(cs104::Client& c);
    void onConnectionLost(cs104::Client& c);
    void interrogationLoop(std::shared_ptr<connectionLoop> loop, cs104::Client* client);
    void sweep(cs104::Client& client, bool first);
    void signalFirstSweep();
    std::shared_ptr<connectionLoop> cancelLoop();  // detaches and cancels the current loop, if any
    void endLoop();  // cancels the current loop and joins its thread
    void badServerLoop(const std::string& reason);
    std::string prefix() const { return "IEC104协议实例(name=" + Name + ", code=" + Code + ")"; }

    // Guards commonAddrDeviceMap_, linkParams_ and loop_, and is held by every change of the
    // device list (AddDevice), so that the list and the address lists change together.
    mutable std::shared_mutex mu_;
    std::unordered_map<int, DeviceList> commonAddrDeviceMap_;
    std::shared_ptr<connectionLoop> loop_;  // the current connection's loop; none between connections

    std::mutex threadsMu_;  // guards loopThreads_
    std::vector<std::thread> loopThreads_;

    std::function<std::unique_ptr<cs104::Dialer>()> makeDialer_;
    asdu::Params linkParams_ = asdu::WideParams;  // the running link's parameter set
};

// The factory and stored-field mapping of the "iec104" word.
base::Driver Iec104Driver();

}  // namespace ranvex::protocol::iec104
