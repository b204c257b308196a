// The XML parts of a workbook: a sheet, the shared strings and the styles, packed
// into a valid archive around a fixed workbook part, so that the XML reading is
// reached without the archive's check sums in the way. Input: the sheet, then
// optionally a NUL and the shared strings, then a NUL and the styles.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/workbook.h"

namespace xlsx = ranvex::platform::xlsx;

namespace {

// The root relationships lead a reader from the package to xl/workbook.xml, the name under which
// kWorkbook is packed below. The two have to agree, or no workbook is found.
constexpr std::string_view kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
// One sheet, named S, whose r:id has to match rId1 in kWorkbookRels.
constexpr std::string_view kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// Targets are relative to xl/, so worksheets/sheet1.xml means xl/worksheets/sheet1.xml, the first
// entry of names in the entry point.
constexpr std::string_view kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";

// The archive of the given parts (stored, not compressed); empty on failure.
std::string pack(const std::vector<std::pair<const char*, std::string_view>>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    // A growable buffer in memory takes the archive, so a run touches no file.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src == nullptr) return {};
    // The opened archive takes over one reference to src and gives it up on closing. This extra
    // one keeps the buffer alive, so that the finished bytes can be read back.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (z == nullptr) {
        zip_source_free(src);
        return {};
    }
    for (const auto& [name, text] : parts) {
        // The last argument, 0, leaves the text with the caller. libzip reads it only in
        // zip_close, so the views in parts have to stay valid until then.
        zip_source_t* s = zip_source_buffer(z, text.data(), text.size(), 0);
        zip_int64_t idx = s ? zip_file_add(z, name, s, ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            // A successful zip_file_add takes ownership of s; after a failed one it is still ours
            // to free.
            if (s) zip_source_free(s);
            zip_discard(z);
            zip_source_free(src);
            return {};
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    std::string out;
    if (zip_close(z) == 0 && zip_source_open(src) == 0) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        zip_source_close(src);
    } else {
        zip_discard(z);
    }
    zip_source_free(src);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The fixed parts are always present; only what follows them comes from the input.
    std::vector<std::pair<const char*, std::string_view>> parts = {
        {"_rels/.rels", kRootRels}, {"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kWorkbookRels}};
    const char* names[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml"};
    for (const char* name : names) {
        // With the input "A", NUL, "B", the sheet is A, the shared strings are B and no styles
        // part is packed, though kWorkbookRels still names one. Without a NUL, substr takes all
        // that is left. Anything after a third NUL is ignored.
        const auto cut = input.find('\0');
        parts.push_back({name, input.substr(0, cut)});
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    const std::string archive = pack(parts);
    if (archive.empty()) return 0;

    // Small counts keep each run short; limits not set here stay at their defaults.
    xlsx::Limits limits;
    limits.max_rows = 2000;
    limits.max_columns = 200;
    limits.max_cells = 100000;
    limits.max_shared_strings = 100000;
    auto book = xlsx::Workbook::OpenBuffer(archive, limits);
    // A refused workbook is an ordinary outcome for such input, not a finding.
    if (!book) return 0;
    (void)book->Rows("S");
    return 0;
}
