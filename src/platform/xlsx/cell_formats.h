#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/xlsx/archive.h"
#include "platform/xlsx/number_format.h"
#include "platform/xlsx/ooxml_text.h"

namespace ranvex::platform::xlsx::detail {

// The number format of each cell style of a workbook.
class CellFormats {
public:
    // Reads the styles part, if the archive has it.
    Result<void> Load(Archive& archive, const std::string& part);

    // The format of a cell's style attribute; General for none or an unknown style.
    const NumberFormat& Of(std::string_view style) const {
        static const NumberFormat kGeneral;
        std::uint64_t i = parseUnsigned(style).value_or(0);
        return i < formats_.size() ? formats_[i] : kGeneral;
    }

private:
    std::vector<NumberFormat> formats_;  // by cell style index
};

}  // namespace ranvex::platform::xlsx::detail
