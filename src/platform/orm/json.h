#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"
#include "platform/orm/schema.h"
#include "platform/text/ascii.h"

namespace ranvex::platform::orm {

namespace detail {
using text::EqualFold;
std::string TypeError(std::string_view key, std::string_view want, std::string_view got);
}  // namespace detail

// The JSON object of a row: every key, in field order.
template <class T>
nlohmann::ordered_json ToJson(const T& row) {
    const auto& table = T::Schema();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (size_t i = 0; i < table.info.columns.size(); ++i) {
        const auto& key = table.info.columns[i].json;
        std::visit(
            [&](auto m) {
                const auto& v = row.*m;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Timestamp>) {
                    out[std::string(key)] = v.Rfc3339();
                } else if constexpr (std::is_same_v<V, double>) {
                    // Whole numbers are written without a fraction ("30", not "30.0").
                    if (std::trunc(v) == v && std::fabs(v) < 1e15) out[std::string(key)] = static_cast<int64_t>(v);
                    else out[std::string(key)] = v;
                } else {
                    out[std::string(key)] = v;
                }
            },
            table.members[i]);
    }
    return out;
}

template <class T>
nlohmann::ordered_json ToJson(const std::vector<T>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rows) out.push_back(ToJson(r));
    return out;
}

// Reads a row from a JSON object. Keys match the JSON keys exactly or, failing that,
// without regard to letter case; unknown keys are ignored; a missing or null key
// leaves the zero value; JSON null gives the empty record. A value of the wrong JSON
// type fails with Invalid.
template <class T, class Json>
Result<T> FromJson(const Json& j) {
    T row{};
    if (j.is_null()) return row;
    if (!j.is_object()) return Fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(j.type_name()) +
                                                           " into an object");
    const auto& table = T::Schema();
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        size_t found = table.info.columns.size();
        for (size_t i = 0; i < table.info.columns.size(); ++i)
            if (table.info.columns[i].json == key) found = i;
        if (found == table.info.columns.size())
            for (size_t i = 0; i < table.info.columns.size() && found == table.info.columns.size(); ++i)
                if (detail::EqualFold(table.info.columns[i].json, key)) found = i;
        if (found == table.info.columns.size()) continue;
        const auto& v = it.value();
        if (v.is_null()) continue;
        const auto& col = table.info.columns[found];
        std::optional<Error> err;
        std::visit(
            [&](auto m) {
                auto& field = row.*m;
                using V = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    if (!v.is_string()) err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "string", v.type_name())};
                    else field = v.template get<std::string>();
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    if (v.is_number_integer() && !(v.is_number_unsigned() && v.template get<uint64_t>() >
                                                       static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                        field = v.template get<int64_t>();
                    else err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "int64", v.type_name())};
                } else if constexpr (std::is_same_v<V, uint64_t>) {
                    if (v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0))
                        field = v.template get<uint64_t>();
                    else err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "uint64", v.type_name())};
                } else if constexpr (std::is_same_v<V, double>) {
                    if (v.is_number()) field = v.template get<double>();
                    else err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "float64", v.type_name())};
                } else if constexpr (std::is_same_v<V, bool>) {
                    if (v.is_boolean()) field = v.template get<bool>();
                    else err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "bool", v.type_name())};
                } else {
                    if (!v.is_string()) {
                        err = Error{ErrorKind::Invalid, detail::TypeError(col.json, "time", v.type_name())};
                    } else if (auto t = Timestamp::Parse(v.template get<std::string>()); t) {
                        field = *t;
                    } else {
                        err = t.error();
                    }
                }
            },
            table.members[found]);
        if (err) return Fail(*err);
    }
    return row;
}

template <class T, class Json>
Result<std::vector<T>> FromJsonList(const Json& j) {
    std::vector<T> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return Fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(j.type_name()) +
                                                           " into a list");
    for (const auto& e : j) {
        auto r = FromJson<T>(e);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace ranvex::platform::orm
