#include "platform/xlsx/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "platform/xlsx/decimal.h"
#include "platform/xlsx/format_render.h"
#include "platform/xlsx/format_section.h"

namespace ranvex::platform::xlsx {

using namespace detail;

namespace {

// Built-in codes by id.
struct Builtin {
    int id;
    std::string_view code;
};
constexpr Builtin kBuiltins[] = {
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ??" "/??"},  // split: "??/" is a trigraph
    {14, "m/d/yyyy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yyyy h:mm"},
    {37, "#,##0_);(#,##0)"},
    {38, "#,##0_);[Red](#,##0)"},
    {39, "#,##0.00_);(#,##0.00)"},
    {40, "#,##0.00_);[Red](#,##0.00)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mm:ss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

}  // namespace

struct NumberFormat::Parsed {
    std::vector<Section> sections;
    std::vector<const Section*> numeric;  // the sections numbers are shown by, in order
    const Section* text = nullptr;        // the section text values are shown by
};

NumberFormat::NumberFormat() = default;
NumberFormat::NumberFormat(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

NumberFormat NumberFormat::Builtin(int id) {
    for (const auto& b : kBuiltins)
        if (b.id == id) return Code(b.code);
    return NumberFormat();
}

NumberFormat NumberFormat::Code(std::string_view code) {
    if (code.empty() || (code.size() == 7 && startsWithNoCase(code, 0, "General"))) return NumberFormat();
    auto p = std::make_shared<Parsed>();
    size_t i = 0;
    bool more = true;
    while (more && p->sections.size() < 4) p->sections.push_back(parseSection(code, i, more));
    for (size_t k = 0; k < p->sections.size(); ++k) {
        const Section& s = p->sections[k];
        if (k == 3 || s.kind == Kind::Text) p->text = &s;
        else p->numeric.push_back(&s);
    }
    return NumberFormat(std::move(p));
}

std::string NumberFormat::Number(double v, bool date1904) const {
    if (!parsed_ || parsed_->numeric.empty()) return general(v);
    const auto& secs = parsed_->numeric;
    const Section* sec = nullptr;
    bool sign = false;  // a minus sign before the section's digits
    bool anyCond = std::any_of(secs.begin(), secs.end(), [](const Section* s) { return s->cond.has_value(); });
    if (!anyCond) {
        if (secs.size() == 1) sec = secs[0], sign = v < 0;
        else if (v < 0) sec = secs[1];
        else if (v == 0 && secs.size() > 2) sec = secs[2];
        else sec = secs[0];
    } else {
        for (const Section* s : secs)
            if (s->cond && s->cond->Matches(v)) {
                sec = s;
                sign = v < 0 && !s->cond->NegativeOnly();
                break;
            }
        if (!sec)
            for (const Section* s : secs)
                if (!s->cond) {
                    sec = s;
                    sign = v < 0;
                    break;
                }
        if (!sec) return general(v);
    }
    double a = std::fabs(v);
    switch (sec->kind) {
        case Kind::Number: return renderNumber(*sec, a, sign);
        case Kind::Scientific: return renderScientific(*sec, a, sign);
        case Kind::Fraction: return renderFraction(*sec, a, sign);
        case Kind::Date: return renderDate(*sec, sign ? v : a, date1904);
        case Kind::General: return renderGeneral(*sec, a, sign);
        case Kind::Literal:
        case Kind::Text: break;
    }
    return renderLiteral(*sec);
}

std::string NumberFormat::Text(std::string_view text) const {
    if (!parsed_ || !parsed_->text) return std::string(text);
    std::string out;
    for (const Tok& k : parsed_->text->toks)
        out += k.t == T::At || k.t == T::General ? std::string(text) : tokenChar(k);
    return out;
}

std::string FormatNumber(std::string_view stored, const NumberFormat& format, bool date1904) {
    double v = 0;
    const char* first = stored.data();
    const char* last = first + stored.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::string(stored);
    return format.Number(v, date1904);
}

}  // namespace ranvex::platform::xlsx
