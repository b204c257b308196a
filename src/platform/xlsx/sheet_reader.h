#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/xlsx/archive.h"
#include "platform/xlsx/cell_formats.h"
#include "platform/xlsx/shared_strings.h"
#include "platform/xlsx/workbook.h"

namespace ranvex::platform::xlsx::detail {

// What the texts of a sheet's cells are made from.
struct CellSources {
    const SharedStrings& shared;
    const CellFormats& formats;
    bool date1904 = false;  // serial dates count from 1904-01-01
};

// Streams the rows of the worksheet part that hold a filled cell to visit, in ascending
// row order; only the row being read is held. A row number given twice merges, later
// cells winning place by place; a filled row numbered below one before it is refused.
// sheet names the sheet in failures.
Result<void> StreamSheet(Archive& archive, const std::string& part, const std::string& sheet, const Limits& limits,
                         const CellSources& cells, const RowVisitor& visit);

}  // namespace ranvex::platform::xlsx::detail
