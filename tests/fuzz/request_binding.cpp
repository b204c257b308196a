// A JSON request body of the management interface, bound to every request record.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/binding.h"
#include "models/common/request.h"

namespace api = ranvex::api;
namespace common = ranvex::models::common;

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

    const auto plain = nlohmann::json::parse(body, nullptr, false);
    if (plain.is_discarded()) return 0;
    (void)common::PageFromJson(plain);
    (void)common::QueryParamsFromJson(plain);
    (void)common::IdsParamsFromJson(plain);
    return 0;
}
