#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ranvex::internal::iecp5::clog {

// Where the diagnostic lines go; each call gets the formatted message.
class LogProvider {
public:
    virtual ~LogProvider() = default;
    virtual void Critical(std::string_view msg) = 0;
    virtual void Debug(std::string_view msg) = 0;
    virtual void Error(std::string_view msg) = 0;
    virtual void Warn(std::string_view msg) = 0;
};

// Standard output, prefixed "cs104 client => " with the local date and time; a
// line is written in one piece.
std::shared_ptr<LogProvider> NewLogger();

// One argument in its text form: "%v", "%+v", "%d" and "%s" print it whole,
// "% x" prints octets as blank-separated hex pairs, "%02x" one octet as hex.
struct Arg {
    std::string text;
    std::vector<std::uint8_t> octets;
    bool isOctets = false;
    unsigned number = 0;

    Arg(std::string_view s) : text(s) {}
    Arg(const std::string& s) : text(s) {}
    Arg(const char* s) : text(s) {}
    Arg(std::span<const std::uint8_t> b) : octets(b.begin(), b.end()), isOctets(true) {}
    Arg(const std::vector<std::uint8_t>& b) : octets(b), isOctets(true) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    Arg(T v) : text(std::to_string(v)), number(static_cast<unsigned>(v)) {}
    template <class T, std::enable_if_t<!std::is_integral_v<T> &&
                                            std::is_same_v<decltype(std::declval<const T&>().String()), std::string>,
                                        int> = 0>
    Arg(const T& v) : text(v.String()) {}
};
std::string Sprintf(std::string_view format, std::span<const Arg> args);

// The log switch, off by default: while off, no call reaches the provider and
// nothing is formatted.
class Clog {
public:
    Clog() : provider_(NewLogger()) {}

    void LogMode(bool on) { has_.store(on ? 1 : 0, std::memory_order_relaxed); }
    void SetLogProvider(std::shared_ptr<LogProvider> p) {
        if (p) provider_ = std::move(p);
    }
    bool Enabled() const { return has_.load(std::memory_order_relaxed) == 1; }

    template <class... A> void Critical(std::string_view f, A&&... a) const { emit(&LogProvider::Critical, f, a...); }
    template <class... A> void Error(std::string_view f, A&&... a) const { emit(&LogProvider::Error, f, a...); }
    template <class... A> void Warn(std::string_view f, A&&... a) const { emit(&LogProvider::Warn, f, a...); }
    template <class... A> void Debug(std::string_view f, A&&... a) const { emit(&LogProvider::Debug, f, a...); }

private:
    template <class... A>
    void emit(void (LogProvider::*level)(std::string_view), std::string_view f, A&... a) const {
        if (!Enabled()) return;
        const Arg args[] = {Arg(a)..., Arg("")};
        ((*provider_).*level)(Sprintf(f, std::span<const Arg>(args, sizeof...(A))));
    }

    std::shared_ptr<LogProvider> provider_;
    std::atomic<std::uint32_t> has_{0};
};

}  // namespace ranvex::internal::iecp5::clog
