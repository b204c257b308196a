/*
 * Checks the logger through a recording provider and then through its default output: the on/off
 * switch, the printf-like formatting of different argument types, and the layout of a printed
 * line. Logging starts switched off, so LogMode(true) has to come before any call whose output is
 * expected.
 */
#include <gtest/gtest.h>

#include <regex>

#include "internal/iecp5/clog/clog.h"

namespace {

using namespace ranvex::internal::iecp5::clog;

struct recorder : LogProvider {
    // The message is copied because a string_view does not own its text; the letter in front shows
    // which level was called.
    void Critical(std::string_view m) override { lines.push_back("C " + std::string(m)); }
    void Debug(std::string_view m) override { lines.push_back("D " + std::string(m)); }
    void Error(std::string_view m) override { lines.push_back("E " + std::string(m)); }
    void Warn(std::string_view m) override { lines.push_back("W " + std::string(m)); }
    std::vector<std::string> lines;
};

TEST(Clog, SwitchProviderAndFormats) {
    // Shared, so the test can still read the lines after handing the provider to the logger.
    auto r = std::make_shared<recorder>();
    Clog log;
    log.SetLogProvider(r);
    log.Debug("RX Raw[% x]", std::vector<std::uint8_t>{0x68, 0x04});
    EXPECT_TRUE(r->lines.empty()) << "off by default";

    log.LogMode(true);
    log.Debug("RX Raw[% x]", std::vector<std::uint8_t>{0x68, 0x04, 0x0b});
    // 12 comes out as 0x0c: two hexadecimal digits padded with a zero.
    log.Error("illegal U-Frame functions[0x%02x] ignored", 12);
    log.Warn("asdu UnmarshalBinary failed,%+v", "EOF");
    log.Critical("100%% %v", 5);
    EXPECT_EQ(r->lines, (std::vector<std::string>{"D RX Raw[68 04 0b]", "E illegal U-Frame functions[0x0c] ignored",
                                                  "W asdu UnmarshalBinary failed,EOF", "C 100% 5"}));
    // A null provider is ignored and the earlier one stays in place, so the next warning still
    // reaches r.
    log.SetLogProvider(nullptr);
    log.Warn("kept");
    EXPECT_EQ(r->lines.back(), "W kept");
}

TEST(Clog, DefaultLineLayout) {
    Clog log;
    log.LogMode(true);
    testing::internal::CaptureStdout();
    log.Debug("connect success");
    const std::string out = testing::internal::GetCapturedStdout();
    // The time varies, so a pattern is used; regex_match must cover the whole output, which also
    // rules out extra text or a second line.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(cs104 client => \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[D\]: connect success\n)")))
        << out;
}

}  // namespace
