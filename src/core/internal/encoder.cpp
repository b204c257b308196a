/*
 * Renders a log entry as one line, either tab-separated console columns or a single JSON object.
 * Encode picks the form by kind, and both forms share the JSON writers for field values and the
 * same rule that an empty key drops its column. The append functions add to the caller's string,
 * so nested values build up in one buffer. Nothing here keeps state between calls.
 */
#include "core/internal/encoder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ranvex::core::internal {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // The lead byte gives the sequence length and its payload bits; each continuation byte then
    // adds six bits. For C3 A9, 0x03 becomes (0x03 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF and surrogates. C0 80 decodes to 0, which is
    // below 0x80, so it is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// JSON has no literal for NaN or infinity, so these are written as quoted strings.
void appendFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
        return;
    }
    // Fixed notation never uses an exponent, so very large or tiny doubles need over 300
    // characters; 400 leaves room for them.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8Length(s, i);
            if (n == 0) {
                // Only one byte is skipped, so valid text right after a broken sequence survives:
                // C3 followed by "(" gives the replacement escape and then "(".
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// Calls itself for array elements and object members, passing `spaced` down so the whole value has
// one style. Object members keep their insertion order, since the type is ordered_json.
void AppendJson(std::string& out, const nlohmann::ordered_json& v, bool spaced) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case T::number_float: appendFloat(out, v.get<double>()); break;
        case T::string: AppendJsonString(out, v.get_ref<const std::string&>()); break;
        // JSON has no binary type, so the library's dump of the value is embedded as a quoted
        // string.
        case T::binary: AppendJsonString(out, v.dump()); break;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += spaced ? ", " : ",";
                first = false;
                AppendJson(out, e, spaced);
            }
            out += ']';
            break;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += spaced ? ", " : ",";
                first = false;
                AppendJsonString(out, k);
                out += spaced ? ": " : ":";
                AppendJson(out, e, spaced);
            }
            out += '}';
            break;
        }
    }
}

std::string ShortCaller(const std::source_location& loc) {
    std::string_view path = loc.file_name();
    auto last = path.rfind('/');
    if (last != std::string_view::npos && last > 0) {
        auto prev = path.rfind('/', last - 1);
        if (prev != std::string_view::npos) path = path.substr(prev + 1);
    }
    std::string out(path);
    out += ':';
    out += std::to_string(loc.line());
    return out;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Flooring keeps the milliseconds within 0 to 999 even before the epoch: -1 ms becomes second
    // -1 plus 999 ms.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string Encoder::Encode(const Entry& entry) const {
    return kind_ == EncoderKind::Json ? json(entry) : console(entry);
}

std::string Encoder::console(const Entry& e) const {
    std::string line;
    // The tab is added only once the line has text, so leaving out the first columns produces no
    // leading tab.
    auto sep = [&] {
        if (!line.empty()) line += '\t';
    };
    // The time column needs both a key and an encoder, whereas level_encoder is called unchecked
    // and must be set whenever level_key is.
    if (!config_.time_key.empty() && config_.time_encoder) line += config_.time_encoder(e.time);
    if (!config_.level_key.empty()) {
        sep();
        line += config_.level_encoder(e.level);
    }
    if (config_.with_caller && !config_.caller_key.empty()) {
        sep();
        line += ShortCaller(e.caller);
    }
    if (!config_.message_key.empty()) {
        sep();
        line += e.message;
    }
    if (e.fields && !e.fields->empty()) {
        sep();
        line += '{';
        bool first = true;
        for (const auto& f : *e.fields) {
            if (!first) line += ", ";
            first = false;
            AppendJsonString(line, f.key);
            line += ": ";
            AppendJson(line, f.value, true);
        }
        line += '}';
    }
    line += '\n';
    return line;
}

std::string Encoder::json(const Entry& e) const {
    std::string line = "{";
    bool first = true;
    // Writes the comma before each member except the first, so any member may be left out without
    // disturbing the others.
    auto key = [&](std::string_view k) {
        if (!first) line += ',';
        first = false;
        AppendJsonString(line, k);
        line += ':';
    };
    if (!config_.level_key.empty()) {
        key(config_.level_key);
        AppendJsonString(line, config_.level_encoder(e.level));
    }
    if (!config_.time_key.empty() && config_.time_encoder) {
        key(config_.time_key);
        AppendJsonString(line, config_.time_encoder(e.time));
    }
    if (config_.with_caller && !config_.caller_key.empty()) {
        key(config_.caller_key);
        AppendJsonString(line, ShortCaller(e.caller));
    }
    if (!config_.message_key.empty()) {
        key(config_.message_key);
        AppendJsonString(line, e.message);
    }
    // Fields become members of the same top-level object as the message, not a nested object as in
    // the console form.
    if (e.fields) {
        for (const auto& f : *e.fields) {
            key(f.key);
            AppendJson(line, f.value, false);
        }
    }
    line += "}\n";
    return line;
}

}  // namespace ranvex::core::internal
