#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/base/driver.h"
#include "protocol/base/driver_instance.h"
#include "protocol/snmp/snmp_client.h"
#include "protocol/snmp/snmp_device.h"

namespace ranvex::protocol::snmp {

// One channel to one SNMP agent: a read client for the poll loop, its devices,
// and a write client of its own for WriteData.
class SnmpInstance : public base::PollingInstance<SnmpDevice> {
public:
    std::string Ip;
    std::string Port;       // decimal; empty means 161
    std::string Transport;  // "udp" or "tcp"; Run makes any other text "udp"
    std::string ReadCommunity;  // v1/v2c: community of the read client; v3: the user of both clients
    std::string AuthProtocol;
    std::string AuthPassword;  // v1/v2c: community of the write client; v3: authentication passphrase
    std::string PrivacyProtocol;
    std::string PrivPassword;
    std::int64_t Version = 0;        // 1, 2 or 3
    std::int64_t SecurityLevel = 0;  // v3: 1 to 4
    std::string ContextName;
    std::int64_t Retries = 0;

    explicit SnmpInstance(DeviceList devices = {});
    ~SnmpInstance() override;

    // ProtocolInstance
    void Run(std::function<void()> onExit) override;
    void Stop() override;
    std::string WriteData(const models::common::WriteDataParams& params) override;

    // Test seam: how clients are made and connected.
    void SetConnector(Connector connector) { connector_ = std::move(connector); }

private:
    void run();
    ClientFields fields() const;
    std::string endpoint() const { return Transport + ":" + Ip + "/" + Port; }
    std::string who() const { return "协议实例Name=" + Name + ", code=" + Code; }

    Connector connector_ = ConnectSession;
    std::mutex writeMu_;                        // createWcutex: making, using and closing writeClient_
    std::unique_ptr<SnmpClient> writeClient_;  // guarded by writeMu_
};

// The "snmp" entry of the protocol table: the factory and the stored-field mapping.
base::Driver SnmpDriver();

}  // namespace ranvex::protocol::snmp
