/*
 * Formats diagnostic messages and writes them to the console. Sprintf walks a Go-style format and
 * takes the next Arg for each verb it knows; Arg already holds the text, octets or number, so no
 * type information is needed here. The default provider puts a time stamp and a level tag before
 * the finished message.
 */
#include "internal/iecp5/clog/clog.h"

#include <ctime>

#include "platform/log/console.h"

namespace ranvex::internal::iecp5::clog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

class defaultLogger : public LogProvider {
public:
    void Critical(std::string_view msg) override { line("[C]: ", msg); }
    void Debug(std::string_view msg) override { line("[D]: ", msg); }
    void Error(std::string_view msg) override { line("[E]: ", msg); }
    void Warn(std::string_view msg) override { line("[W]: ", msg); }

private:
    static void line(const char* tag, std::string_view msg) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        // The reentrant form is used because several threads may log at once, and localtime would
        // share one static buffer among them.
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
        std::string out = "cs104 client => ";
        out += stamp;
        out += tag;
        out += msg;
        out += '\n';
        platform::log::WriteConsole(out);
    }
};

}  // namespace

std::shared_ptr<LogProvider> NewLogger() { return std::make_shared<defaultLogger>(); }

std::string Sprintf(std::string_view f, std::span<const Arg> args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // A percent sign at the very end has no verb after it and is copied as it stands.
        if (f[i] != '%' || i + 1 >= f.size()) {
            out += f[i];
            continue;
        }
        const std::string_view rest = f.substr(i + 1);
        // With too few arguments the verb prints nothing, rather than reading past the span.
        const Arg* a = next < args.size() ? &args[next] : nullptr;
        auto hexPair = [&](std::uint8_t b) {
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        };
        if (rest.starts_with("% x") || rest.starts_with(" x")) {
            const std::size_t skip = rest.starts_with(" x") ? 2 : 3;
            if (a) {
                for (std::size_t k = 0; k < a->octets.size(); ++k) {
                    if (k) out += ' ';
                    hexPair(a->octets[k]);
                }
            }
            ++next;
            // Leaves i on the verb's last character, and the loop's own increment moves past it;
            // the other branches count the same way.
            i += skip;
        } else if (rest.starts_with("02x")) {
            // Prints the low octet alone, so 0x1FF comes out as ff.
            if (a) hexPair(static_cast<std::uint8_t>(a->number));
            ++next;
            i += 3;
        } else if (rest.starts_with("+v")) {
            if (a) out += a->text;
            ++next;
            i += 2;
        } else if (rest[0] == 'v' || rest[0] == 'd' || rest[0] == 's') {
            if (a) out += a->text;
            ++next;
            i += 1;
        } else if (rest[0] == '%') {
            out += '%';
            i += 1;
        } else {
            // An unknown verb takes no argument. Its characters are copied by the following
            // rounds, so %q stays %q.
            out += '%';
        }
    }
    return out;
}

}  // namespace ranvex::internal::iecp5::clog
