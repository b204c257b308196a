/*
 * Binds a shared BACnet client to one device record and passes that record with each read and
 * write. Run starts the receive loop on its own thread, and Close ends the client before joining
 * that thread. SetMaxApdu updates the stored record, so later requests carry the new length.
 */
#include "protocol/bacnet/bacnet_client.h"

#include "internal/bacnet/helpers/data.h"
#include "internal/bacnet/helpers/ipbytes.h"

namespace ranvex::protocol::bacnet {

using namespace internal::bacnet;

BacnetClient::~BacnetClient() { Close(); }

Result<btypes::Device> BacnetClient::ControllerDevice(const std::string& ip, std::uint16_t port,
                                                      btypes::ObjectInstance deviceId) {
    auto mac = helpers::ipbytes::New(ip, port);
    if (!mac) return Fail(mac.error());
    btypes::Device d;
    d.ID = {btypes::kDeviceType, deviceId};
    d.Addr.Mac = std::move(*mac);
    d.Addr.Adr = {0};
    return d;
}

void BacnetClient::Run() {
    if (runner_.joinable()) return;
    // The thread holds its own reference to the client. A second Run while it is joinable does
    // nothing.
    runner_ = std::thread([c = client_] { c->ClientRun(); });
}

Result<> BacnetClient::Close() {
    auto r = client_->Close();
    // The client must be closed first, or the join would wait on a loop nobody ended. The loop's
    // own thread must not call Close, since it cannot join itself.
    if (runner_.joinable()) runner_.join();
    return r;
}

Result<btypes::PropertyData> BacnetClient::ReadProperty(const btypes::PropertyData& data) {
    return client_->ReadProperty(device_, data);
}

Result<btypes::MultiplePropertyData> BacnetClient::ReadMultiProperty(const btypes::MultiplePropertyData& data,
                                                                     bool keepAccessErrors) {
    return client_->ReadMultiProperty(device_, data, keepAccessErrors);
}

Result<> BacnetClient::WriteMultiProperty(const btypes::MultiplePropertyData& data) {
    return client_->WriteMultiProperty(device_, data);
}

Result<> BacnetClient::SetMaxApdu() {
    btypes::PropertyData pd;
    pd.Object.ID = device_.ID;
    pd.Object.Properties.push_back(btypes::Property{62, btypes::kArrayAll, {}, 0, {}});
    auto r = client_->ReadProperty(device_, pd);
    if (!r) return Fail(r.error());
    device_.MaxApdu = helpers::data::ToUint32(r->Object).second;
    return {};
}

}  // namespace ranvex::protocol::bacnet
