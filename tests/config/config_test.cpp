/*
 * Checks the methods that turn raw configuration fields into values the program can use: log
 * levels, level encoders, rotation limits, folders and connection limits. The tests fill plain
 * structs by hand and ask them, so no configuration file is read and the fallback for empty,
 * unknown or too small input shows directly.
 */
#include <gtest/gtest.h>

#include "cmd/child_process.h"
#include "config/config.h"
#include "tools/program_root.h"

namespace fs = std::filesystem;
using ranvex::platform::log::Level;

namespace {

// The whole word has to match apart from case: "warning" and " error" are not levels and give
// Info.
TEST(ConfigZap, TransportLevelIgnoresCaseAndDefaultsToInfo) {
    struct Case {
        const char* text;
        Level want;
    } cases[] = {
        {"debug", Level::Debug}, {"Debug", Level::Debug}, {"info", Level::Info},     {"warn", Level::Warn},
        {"ERROR", Level::Error}, {"dpanic", Level::DPanic}, {"Panic", Level::Panic}, {"fatal", Level::Fatal},
        {"", Level::Info},       {"verbose", Level::Info},  {"warning", Level::Info}, {" error", Level::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ranvex::config::Zap z;
        z.Level = c.text;
        EXPECT_EQ(z.TransportLevel(), c.want);
    }
}

// Encoder names, unlike levels, are case-sensitive: "capitallevelencoder" falls back to plain
// lowercase and gives "error".
TEST(ConfigZap, EncodeLevelNamesAndColours) {
    struct Case {
        const char* encoder;
        Level level;
        std::string_view want;
    } cases[] = {
        {"LowercaseLevelEncoder", Level::Warn, "warn"},
        {"CapitalLevelEncoder", Level::DPanic, "DPANIC"},
        {"LowercaseColorLevelEncoder", Level::Debug, "\x1b[35mdebug\x1b[0m"},
        {"LowercaseColorLevelEncoder", Level::Info, "\x1b[34minfo\x1b[0m"},
        {"CapitalColorLevelEncoder", Level::Warn, "\x1b[33mWARN\x1b[0m"},
        {"CapitalColorLevelEncoder", Level::Fatal, "\x1b[31mFATAL\x1b[0m"},
        {"LowercaseColorLevelEncoder", Level::Panic, "\x1b[31mpanic\x1b[0m"},
        {"capitallevelencoder", Level::Error, "error"},
        {"", Level::Fatal, "fatal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + std::string(c.want));
        ranvex::config::Zap z;
        z.EncodeLevel = c.encoder;
        EXPECT_EQ(z.ZapEncodeLevel()(c.level), c.want);
    }
}

TEST(ConfigZap, LimitsRaisedToOneAndFolderBelowRoot) {
    ranvex::config::Zap z;
    EXPECT_EQ(z.MaxSizeMB(), 1);
    EXPECT_EQ(z.MaxAgeDays(), 1);
    EXPECT_EQ(z.MaxBackupFiles(), 1);
    // Values below 1 are raised, so -5 gives 1, while 30 and 10 pass through.
    z.MaxSize = -5;
    z.MaxAge = 30;
    z.MaxBackups = 10;
    EXPECT_EQ(z.MaxSizeMB(), 1);
    EXPECT_EQ(z.MaxAgeDays(), 30);
    EXPECT_EQ(z.MaxBackupFiles(), 10);

    const std::string root = ranvex::tools::GetRootAbPath();
    // An empty Director gives the root itself, a relative one is joined to it, and an absolute one
    // replaces it.
    EXPECT_EQ(z.LogDirectory(), root);
    z.Director = "log";
    EXPECT_EQ(z.LogDirectory(), root + "/log");
    z.Director = "/var/log/ranvex";
    EXPECT_EQ(z.LogDirectory(), "/var/log/ranvex");
    EXPECT_FALSE(z.JsonFormat());
    // The format has to be lowercase; "JSON" does not count.
    z.Format = "JSON";
    EXPECT_FALSE(z.JsonFormat());
    z.Format = "json";
    EXPECT_TRUE(z.JsonFormat());
}

TEST(ConfigSqlite, DefaultsAndDsnCreatesTheFolder) {
    ranvex::config::Sqlite s;
    EXPECT_EQ(s.IdleConns(), 10);
    EXPECT_EQ(s.OpenConns(), 100);
    EXPECT_EQ(s.Directory(), ranvex::tools::GetRootAbPath() + "/db");
    // The default stands in for an unset limit; -1 is handed on as it is.
    s.MaxIdleConns = -1;
    s.MaxOpenConns = 5;
    EXPECT_EQ(s.IdleConns(), -1);
    EXPECT_EQ(s.OpenConns(), 5);

    ranvex::testing::TempDir tmp;
    s.Path = (tmp.path() / "a" / "b").string();
    testing::internal::CaptureStdout();
    // Neither a nor b exists yet, so the first call creates both and prints the message. The
    // second finds the folder and prints nothing, which the exact output below proves.
    EXPECT_EQ(s.Dsn("ranvex"), s.Path + "/ranvex.db");
    EXPECT_EQ(s.Dsn("alarm"), s.Path + "/alarm.db");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "成功创建db数据目录 " + s.Path + "\n");
    EXPECT_TRUE(fs::is_directory(s.Path));
}

}  // namespace
