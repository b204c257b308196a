// Number format codes as a workbook's styles give them. Input: the code, then optionally a
// NUL and the stored value text; each code renders that value, a few fixed values and a text.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xlsx/number_format.h"

namespace xlsx = ranvex::platform::xlsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view code = in.substr(0, in.find('\0'));
    std::string_view value = code.size() < in.size() ? in.substr(code.size() + 1) : std::string_view("1234.5678");
    auto format = xlsx::NumberFormat::Code(code);
    for (bool date1904 : {false, true}) {
        (void)xlsx::FormatNumber(value, format, date1904);
        for (const char* v : {"0", "-1", "0.5", "45000.999999", "-1E-300", "1.7976931348623157E308", "2958465.99999"})
            (void)xlsx::FormatNumber(v, format, date1904);
    }
    (void)format.Text("text");
    return 0;
}
