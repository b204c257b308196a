#pragma once

// The column rules of the configuration workbook's sheets, shared by the sheet tables.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/excel/config_excel.h"
#include "models/config/protocol_word.h"
#include "platform/xlsx/workbook.h"

namespace ranvex::api::excel {

using platform::xlsx::Row;

// Column numbers, A = 0.
enum Col : int { A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X };

// How one column is read.
enum class Rule {
    Text,      // the cell, unchanged
    TextOr,    // the cell, or `text` when it is empty
    Required,  // the cell; empty rejects the row
    Int,       // a 64-bit integer; anything else, empty included, rejects
    IntOr,     // `def` when empty, otherwise an integer
    Number,    // a decimal floating-point number; empty rejects with `reason`, unreadable with `text`
    FlagOne,   // true exactly for "1"
    FlagTrue,  // true exactly for "TRUE"
    Fixed,     // `def` (integers) or `text` (texts), the cell is not read
    Check,     // no column: `check` runs and may reject the row
};

struct Reject {
    std::string reason;
    std::string error;   // the parse failure, when the reason comes from one
    bool quiet = false;  // not logged
};

template <class E>
using Field = std::variant<std::monostate, std::string E::*, int64_t E::*, double E::*, bool E::*>;

// Everything a rule may look at while a row is read. The record is filled in
// column order, so a rule can read the fields of the columns before it.
template <class E>
struct Ctx {
    const Row& row;
    E& rec;
    ConfigLookups& maps;
    // The protocol word of the row's instance (devices) or owner (points), when it is one of
    // the protocol table's words.
    const models::config::ProtocolWord* protocol = nullptr;

    std::string_view cell(int col) const {
        return static_cast<size_t>(col) < row.size() ? std::string_view(row[static_cast<size_t>(col)]) : std::string_view();
    }
};

template <class E>
struct Column {
    int col;
    Rule rule;
    Field<E> field;
    std::string_view reason = {};
    int64_t def = 0;
    std::string_view text = {};
    bool (*when)(const Ctx<E>&) = nullptr;  // the column counts only when this holds
    size_t moreThan = 0;                    // the column counts only for rows of more cells than this
    std::optional<std::string> (*check)(Ctx<E>&) = nullptr;  // Rule::Check only
    bool quiet = false;
};

template <class E>
struct Sheet {
    std::string_view name;
    size_t minCells;
    std::string_view shortReason;
    std::span<const Column<E>> columns;
    void (*fix)(E&, std::string_view word);                     // the values every accepted row receives
    void (*accept)(const E&, std::string_view word, ConfigLookups&);  // the lookup entry of an accepted row
};

// A base-10 64-bit integer with an optional sign and nothing else; error gets the parse failure.
std::optional<int64_t> parseInt(std::string_view s, std::string& error);
// A finite decimal floating-point number; error gets the parse failure.
std::optional<double> parseNumber(std::string_view s, std::string& error);

template <class E, class T>
inline void set(E& rec, const Field<E>& field, T value) {
    auto f = std::get_if<T E::*>(&field);
    assert(f && "column rule does not match its field type");
    if (f) rec.**f = std::move(value);
}

// Runs a sheet's columns over one row, stopping at the first rejection.
template <class E>
inline std::optional<Reject> walk(std::span<const Column<E>> columns, Ctx<E>& ctx) {
    for (const auto& c : columns) {
        if (c.moreThan && ctx.row.size() <= c.moreThan) continue;
        if (c.when && !c.when(ctx)) continue;
        std::string_view cell = ctx.cell(c.col);
        std::string error;
        switch (c.rule) {
            case Rule::Check:
                if (auto reason = c.check(ctx)) return Reject{std::move(*reason), {}, c.quiet};
                break;
            case Rule::Text: set(ctx.rec, c.field, std::string(cell)); break;
            case Rule::TextOr: set(ctx.rec, c.field, std::string(cell.empty() ? c.text : cell)); break;
            case Rule::Required:
                if (cell.empty()) return Reject{std::string(c.reason), {}, c.quiet};
                set(ctx.rec, c.field, std::string(cell));
                break;
            case Rule::Int:
            case Rule::IntOr: {
                if (c.rule == Rule::IntOr && cell.empty()) {
                    set(ctx.rec, c.field, c.def);
                    break;
                }
                auto v = parseInt(cell, error);
                if (!v) return Reject{std::string(c.reason), std::move(error), c.quiet};
                set(ctx.rec, c.field, *v);
                break;
            }
            case Rule::Number: {
                if (cell.empty()) return Reject{std::string(c.reason), {}, c.quiet};
                auto v = parseNumber(cell, error);
                if (!v) return Reject{std::string(c.text), std::move(error), c.quiet};
                set(ctx.rec, c.field, *v);
                break;
            }
            case Rule::FlagOne: set(ctx.rec, c.field, cell == "1"); break;
            case Rule::FlagTrue: set(ctx.rec, c.field, cell == "TRUE"); break;
            case Rule::Fixed:
                if (std::holds_alternative<std::string E::*>(c.field)) {
                    set(ctx.rec, c.field, std::string(c.text));
                } else {
                    set(ctx.rec, c.field, c.def);
                }
                break;
        }
    }
    return std::nullopt;
}

// An instance sheet and the protocol word of its rows.
struct InstanceSheet {
    std::string_view word;
    Sheet<models::config::ProtocolInstance> sheet;
};
// The instance sheet of that name; nullptr for any other sheet.
const InstanceSheet* FindInstanceSheet(std::string_view name);

}  // namespace ranvex::api::excel
