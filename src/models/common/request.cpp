/*
 * Turns JSON request bodies into paging, filter and id structs, and paging back into JSON. Each
 * reader first makes sure the value is an object or null, then looks its keys up through member
 * and checks types before converting. The first bad value ends the reading with a failure, so a
 * partly filled struct is never returned.
 */
#include "models/common/request.h"

#include <limits>

#include "platform/orm/json.h"

namespace ranvex::models::common {

namespace {

using platform::orm::detail::EqualFold;
using platform::orm::detail::TypeError;

// The member matching key: an exact match wins over a case-insensitive one.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    // The first case-insensitive match is kept while the search for an exact one goes on. Keys
    // iterate in byte order, so of "IDS" and "Ids" the former is taken for "ids".
    const nlohmann::json* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (folded == nullptr && EqualFold(it.key(), key)) folded = &it.value();
    }
    return folded;
}

// Must come before member, whose it.key() throws for an array or a plain value.
Result<void> objectOrNull(const nlohmann::json& j) {
    if (j.is_null() || j.is_object()) return {};
    return Fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

Result<void> readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
    const auto* v = member(obj, key);
    if (v == nullptr || v->is_null()) return {};
    // Fractions fail, even 1.0. The parser stores non-negative integers as unsigned, so
    // 9223372036854775808, one above the int64_t maximum, is caught here instead of turning
    // negative.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        return Fail(ErrorKind::Invalid, TypeError(key, "int64", v->type_name()));
    out = v->get<int64_t>();
    return {};
}

}  // namespace

nlohmann::ordered_json ToJson(const Page& page) {
    // ordered_json writes the keys in the order they are assigned.
    nlohmann::ordered_json j;
    j["pageNum"] = page.PageNum;
    j["pageSize"] = page.PageSize;
    j["total"] = page.Total;
    return j;
}

Result<Page> PageFromJson(const nlohmann::json& j) {
    Page p;
    if (auto r = objectOrNull(j); !r) return Fail(r.error());
    if (j.is_null()) return p;
    if (auto r = readInt(j, "pageNum", p.PageNum); !r) return Fail(r.error());
    if (auto r = readInt(j, "pageSize", p.PageSize); !r) return Fail(r.error());
    if (auto r = readInt(j, "total", p.Total); !r) return Fail(r.error());
    return p;
}

Result<QueryParams> QueryParamsFromJson(const nlohmann::json& j) {
    QueryParams q;
    if (auto r = objectOrNull(j); !r) return Fail(r.error());
    if (j.is_null()) return q;
    if (const auto* page = member(j, "page")) {
        auto p = PageFromJson(*page);
        if (!p) return Fail(p.error());
        q.Page = *p;
    }
    if (const auto* params = member(j, "params"); params && !params->is_null()) {
        if (!params->is_object())
            return Fail(ErrorKind::Invalid, TypeError("params", "map[string]string", params->type_name()));
        for (auto it = params->begin(); it != params->end(); ++it) {
            if (it.value().is_null()) {
                // A null filter is kept as an empty text, so its name is still present in Params,
                // unlike a filter that was not sent.
                q.Params[it.key()] = "";
                continue;
            }
            // No conversion to text: {"state": "1"} is accepted, {"state": 1} fails.
            if (!it.value().is_string())
                return Fail(ErrorKind::Invalid, TypeError("params", "string", it.value().type_name()));
            q.Params[it.key()] = it.value().get<std::string>();
        }
    }
    return q;
}

Result<IdsParams> IdsParamsFromJson(const nlohmann::json& j) {
    IdsParams ids;
    if (auto r = objectOrNull(j); !r) return Fail(r.error());
    if (j.is_null()) return ids;
    const auto* list = member(j, "ids");
    if (list == nullptr || list->is_null()) return ids;
    if (!list->is_array()) return Fail(ErrorKind::Invalid, TypeError("ids", "[]uint64", list->type_name()));
    for (const auto& v : *list) {
        // The sign is tested before the conversion, which would turn -1 into 18446744073709551615.
        // A null element fails as well, although a null list counts as empty; order and duplicates
        // are kept.
        if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) return Fail(ErrorKind::Invalid, TypeError("ids", "uint64", v.type_name()));
        ids.Ids.push_back(v.get<uint64_t>());
    }
    return ids;
}

}  // namespace ranvex::models::common
