// An uploaded workbook, opened from memory; every sheet is read.
#include <cstdint>
#include <string>

#include "platform/xlsx/workbook.h"

namespace xlsx = ranvex::platform::xlsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Tighter bounds than the defaults keep each run short; they are checked the same way.
    xlsx::Limits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_total_bytes = 8u << 20;
    limits.max_rows = 2000;
    limits.max_columns = 200;
    limits.max_cells = 100000;
    limits.max_shared_strings = 100000;
    auto book = xlsx::Workbook::OpenBuffer(std::string(reinterpret_cast<const char*>(data), size), limits);
    if (!book) return 0;
    for (const auto& name : book->SheetNames()) (void)book->Rows(name);
    (void)book->Rows("no such sheet");
    (void)book->Close();
    return 0;
}
