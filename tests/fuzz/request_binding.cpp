// A JSON request body of the management interface, bound to every request record
// and every stored record it adds or updates.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/binding.h"
#include "models/common/request.h"
#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/system_config.h"

namespace api = ranvex::api;
namespace common = ranvex::models::common;
namespace cfg = ranvex::models::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)api::ParseId(body);
    auto j = api::ParseBody(body);
    if (!j) return 0;
    (void)api::BindCodeParams(*j);
    (void)api::BindIdParams(*j);
    (void)api::BindMdParams(*j);
    (void)api::BindChangeState(*j);
    (void)api::BindIdsParams(*j);
    (void)api::BindQueryParams(*j);
    (void)api::BindWriteData(*j);
    // The stored records added and updated through the interface.
    (void)api::BindEntity<cfg::ProtocolInstance>(*j);
    (void)api::BindEntity<cfg::DeviceModel>(*j);
    (void)api::BindEntity<cfg::Device>(*j);
    (void)api::BindEntity<cfg::Point>(*j);
    (void)api::BindEntity<cfg::AlarmThreshold>(*j);
    (void)api::BindEntity<cfg::SystemConfig>(*j);

    const auto plain = nlohmann::json::parse(body, nullptr, false);
    if (plain.is_discarded()) return 0;
    (void)common::PageFromJson(plain);
    (void)common::QueryParamsFromJson(plain);
    (void)common::IdsParamsFromJson(plain);
    return 0;
}
