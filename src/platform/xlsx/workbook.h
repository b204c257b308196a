#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::xlsx {

// Bounds applied to a workbook from outside. Every part of the archive is read
// through them, whatever sizes its zip headers declare.
struct Limits {
    std::uint64_t max_part_bytes = 64ull << 20;    // uncompressed size of one part
    std::uint64_t max_small_part_bytes = 8ull << 20;  // of a part held whole: workbook, styles, relationships
    std::uint64_t max_total_bytes = 256ull << 20;  // all parts read from one workbook
    std::uint64_t max_ratio = 100;                 // uncompressed / compressed size of one part
    std::uint64_t ratio_grace_bytes = 1ull << 20;  // the ratio is checked above this size only
    std::uint32_t max_rows = 1048576;              // highest row number of a sheet
    std::uint32_t max_columns = 16384;             // highest column number (XFD)
    std::uint64_t max_cells = 4'000'000;           // cell slots of one sheet, padding included
    std::uint64_t max_shared_strings = 4'000'000;
};

// One sheet row: the cell texts from column A to the row's last filled cell.
using Row = std::vector<std::string>;
// Receives the rows of a sheet that hold a filled cell, with their row numbers (from 1),
// in ascending order.
using RowVisitor = std::function<void(std::uint64_t number, Row&& row)>;

// A read-only xlsx workbook.
//
// Cell texts are the values as displayed: shared and inline strings (rich-text
// runs joined, phonetic runs left out) through their format's text section,
// booleans as "TRUE"/"FALSE", error codes as stored, a formula without a cached
// value as "". Numbers are rendered by their cell's number format (NumberFormat),
// dates in the workbook's 1900 or 1904 date system.
//
// A filled cell holds a non-empty value or a formula; cells carrying only a
// style neither extend a row nor make a row count.
//
// Not safe for concurrent use: one thread at a time per Workbook.
class Workbook {
public:
    // Opens the file at path; the archive stays open until Close or destruction.
    static Result<Workbook> Open(const std::string& path, const Limits& limits = {});
    // Opens a workbook held in memory; the buffer is kept by the Workbook.
    static Result<Workbook> OpenBuffer(std::string data, const Limits& limits = {});

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    // Sheet names in workbook order.
    const std::vector<std::string>& SheetNames() const;

    // Streams the rows of the sheet named exactly name that hold a filled cell, in
    // ascending row order, holding only the row being read: memory does not follow the
    // row numbers a sheet claims. Rows may already have been visited when the sheet
    // then turns out malformed. NotFound when no sheet has that name, Invalid for a
    // malformed sheet, one beyond the limits, or filled rows out of ascending order.
    Result<void> EachRow(std::string_view name, const RowVisitor& visit);

    // Rows of the sheet named exactly name, from row 1 to the last row holding a
    // filled cell; a row without filled cells is empty. Failures as EachRow.
    Result<std::vector<Row>> Rows(std::string_view name);

    // Releases the archive. Further reads fail with Closed.
    Result<void> Close();

private:
    struct Impl;
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ranvex::platform::xlsx
