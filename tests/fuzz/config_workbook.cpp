// The rows of a configuration workbook, read sheet by sheet into configuration
// records (the archive and XML are left to the xlsx harnesses). Input: the eight
// sheets in reading order separated by form feeds, rows by line feeds, cells by tabs;
// a header row is put in front of each sheet.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/excel/config_excel.h"
#include "quiet_log.h"

namespace api = ranvex::api;
namespace xlsx = ranvex::platform::xlsx;

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto cut = text.find(sep);
        out.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        text.remove_prefix(cut + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ranvex::fuzz::SilenceAppLogger();

    std::vector<std::vector<xlsx::Row>> sheets(api::kConfigSheets.size());
    const auto texts = split(std::string_view(reinterpret_cast<const char*>(data), size), '\f');
    for (std::size_t i = 0; i < sheets.size() && i < texts.size(); ++i) {
        sheets[i].push_back({"header"});
        for (auto line : split(texts[i], '\n')) {
            xlsx::Row row;
            for (auto cell : split(line, '\t')) row.emplace_back(cell);
            sheets[i].push_back(std::move(row));
        }
    }

    api::ConfigWorkbookReader reader([&](std::string_view name) -> ranvex::Result<std::vector<xlsx::Row>> {
        for (std::size_t i = 0; i < api::kConfigSheets.size(); ++i)
            if (api::kConfigSheets[i] == name) return sheets[i];
        return ranvex::Fail(ranvex::ErrorKind::NotFound, "no sheet");
    });
    for (std::size_t i = 0; i < api::kConfigSheets.size(); ++i) (void)reader.ReadSheet(i);
    return 0;
}
