#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/bacnet/btypes/btypes.h"
#include "internal/bacnet/client.h"
#include "platform/error/error.h"

namespace ranvex::protocol::bacnet {

namespace bac = internal::bacnet;

// One BACnet client bound to the one controller of an instance.
class BacnetClient {
public:
    BacnetClient(std::shared_ptr<bac::Client> client, bac::btypes::Device device)
        : client_(std::move(client)), device_(std::move(device)) {}
    ~BacnetClient();
    BacnetClient(const BacnetClient&) = delete;
    BacnetClient& operator=(const BacnetClient&) = delete;

    // The controller's record: device object `deviceId`, the six-octet address
    // of ip and port, station address one zero octet.
    static Result<bac::btypes::Device> ControllerDevice(const std::string& ip, std::uint16_t port,
                                                        bac::btypes::ObjectInstance deviceId);

    // Starts the client's receive loop on a thread of its own.
    void Run();
    Result<> Close();
    // Closes the link from any thread without waiting for the receive loop: a request
    // that has not gone out yet fails at once. Close still ends the loop.
    void Interrupt() { (void)client_->Close(); }

    Result<bac::btypes::PropertyData> ReadProperty(const bac::btypes::PropertyData& data);
    Result<bac::btypes::MultiplePropertyData> ReadMultiProperty(const bac::btypes::MultiplePropertyData& data,
                                                                bool keepAccessErrors = false);
    Result<> WriteMultiProperty(const bac::btypes::MultiplePropertyData& data);

    // Reads the controller's maximum APDU length (property 62); an answer of
    // another kind leaves it at 0 without a failure.
    Result<> SetMaxApdu();
    std::uint32_t GetMaxApdu() const { return device_.MaxApdu; }
    const bac::btypes::Device& Device() const { return device_; }

private:
    std::shared_ptr<bac::Client> client_;
    bac::btypes::Device device_;
    std::thread runner_;
};

}  // namespace ranvex::protocol::bacnet
