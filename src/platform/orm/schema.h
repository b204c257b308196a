#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/orm/timestamp.h"

namespace ranvex::platform::orm {

enum class SqlType { Integer, Unsigned, Real, Boolean, Text, DateTime };

// Column flags.
namespace flag {
inline constexpr unsigned kPrimaryKey = 1;  // "integer PRIMARY KEY AUTOINCREMENT"
inline constexpr unsigned kNotNull = 2;
inline constexpr unsigned kInsertOnly = 4;  // written on insert, never by an update
inline constexpr unsigned kNullable = 8;    // an unset time is stored as NULL
inline constexpr unsigned kNotStored = 16;  // JSON only
inline constexpr unsigned kCreateTime = 32; // an unset time becomes the current local time on insert
inline constexpr unsigned kSecret = 64;     // bound values are masked in the statement log
}  // namespace flag

// One bound or read value.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

struct ColumnInfo {
    std::string_view field;  // record field
    std::string_view name;   // column; empty when not stored
    SqlType type = SqlType::Text;
    std::string_view json;
    unsigned flags = 0;
    std::string_view defaultValue;  // declared SQL default ("false", "0", "NULL"); empty: none

    bool Has(unsigned f) const { return (flags & f) != 0; }
    bool Stored() const { return !Has(flag::kNotStored); }
    std::string_view TypeName() const;
    // Declaration in CREATE TABLE.
    std::string Declaration() const;
    // Declaration in ALTER TABLE ADD COLUMN: a column without a declared default gets the
    // zero value of its type as default, so that the rows already stored read as empty
    // text or 0 rather than NULL (and SQLite accepts a NOT NULL column at all).
    std::string AddDeclaration() const;
};

struct IndexInfo {
    std::string_view name;
    std::vector<std::string_view> columns;
    bool unique = false;
};

struct TableInfo {
    std::string_view name;
    std::vector<ColumnInfo> columns;  // in field order, JSON-only fields included
    std::vector<IndexInfo> indexes;

    // A stored column by its exact name; null when the table has none.
    const ColumnInfo* Find(std::string_view column) const;
};

// Double-quoted identifier.
std::string Quote(std::string_view identifier);

template <class T>
using Member = std::variant<std::string T::*, int64_t T::*, uint64_t T::*, double T::*, bool T::*, Timestamp T::*>;

template <class T>
struct ColumnDef {
    std::string_view field;
    std::string_view name;  // empty: not stored
    Member<T> member;
    std::string_view json;
    unsigned flags = 0;
    std::string_view defaultValue = {};
};

// The descriptor of one entity: the table and, parallel to its columns, the fields.
template <class T>
struct Table {
    TableInfo info;
    std::vector<Member<T>> members;

    Table(std::string_view name, std::initializer_list<ColumnDef<T>> columns, std::vector<IndexInfo> indexes) {
        info.name = name;
        info.indexes = std::move(indexes);
        for (const auto& c : columns) {
            ColumnInfo ci{c.field, c.name, typeOf(c.member), c.json, c.flags, c.defaultValue};
            if (c.name.empty()) ci.flags |= flag::kNotStored;
            info.columns.push_back(ci);
            members.push_back(c.member);
        }
    }

private:
    static SqlType typeOf(const Member<T>& m) {
        switch (m.index()) {
            case 0: return SqlType::Text;
            case 1: return SqlType::Integer;
            case 2: return SqlType::Unsigned;
            case 3: return SqlType::Real;
            case 4: return SqlType::Boolean;
            default: return SqlType::DateTime;
        }
    }
};

// Field value as bound to a statement (times as stored text, unset nullable time as NULL).
template <class T>
Value GetValue(const T& row, const Member<T>& member, const ColumnInfo& column) {
    return std::visit(
        [&](auto m) -> Value {
            const auto& v = row.*m;
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) return v;
            else if constexpr (std::is_same_v<V, int64_t>) return v;
            else if constexpr (std::is_same_v<V, uint64_t>) return static_cast<int64_t>(v);
            else if constexpr (std::is_same_v<V, double>) return v;
            else if constexpr (std::is_same_v<V, bool>) return int64_t{v ? 1 : 0};
            else {
                if (v.IsZero() && column.Has(flag::kNullable)) return std::monostate{};
                return v.StoreText();
            }
        },
        member);
}

}  // namespace ranvex::platform::orm
