#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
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

// Appends s as a JSON string: '"', '\\' and control characters escaped as the JSON
// writer does, ill-formed UTF-8 replaced by U+FFFD; with html also "<", ">" and "&" as
// \u003c, \u003e and \u0026.
void AppendQuoted(std::string& out, std::string_view s, bool html);

// A number as ToJson writes it: whole values below 1e15 without a fraction.
void AppendNumber(std::string& out, double v);

// Appends the row's JSON object as text: byte for byte what ToJson(row) dumps with
// ill-formed UTF-8 replaced, without building the tree, so long lists stay cheap.
template <class T>
void AppendJson(std::string& out, const T& row, bool html = true) {
    const auto& table = T::Schema();
    out += '{';
    for (size_t i = 0; i < table.info.columns.size(); ++i) {
        if (i) out += ',';
        AppendQuoted(out, table.info.columns[i].json, html);
        out += ':';
        std::visit(
            [&](auto m) {
                const auto& v = row.*m;
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) AppendQuoted(out, v, html);
                else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
                else if constexpr (std::is_same_v<V, double>) AppendNumber(out, v);
                else if constexpr (std::is_same_v<V, Timestamp>) AppendQuoted(out, v.Rfc3339(), html);
                else {
                    char buf[24];
                    auto r = std::to_chars(buf, buf + sizeof buf, v);
                    out.append(buf, r.ptr);
                }
            },
            table.members[i]);
    }
    out += '}';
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
