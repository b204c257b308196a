/*
 * Follows the configuration from the command line to a running program: the option parser yields a
 * path or an exit status, FindConfigPath settles on one file, DecodeConfigText writes YAML into a
 * Server, and ConfigReader publishes a file's content through AppConfig, again whenever the file
 * changes. The log's time encoder takes its prefix from AppConfig, so its output shows which
 * configuration is in force. That configuration is shared by the whole process, so the tests that
 * publish one clear it at their end.
 */
#include <gtest/gtest.h>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "cmd/child_process.h"
#include "core/app_config.h"
#include "core/internal/zap_builder.h"
#include "core/viper.h"
#include "tools/plain_log.h"
#include "tools/program_root.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace ranvex::testing;
using ranvex::config::Server;

namespace {

TEST(CoreConfigOption, OptionsEndAtTheFirstOtherWord) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string path;
        // -1 lets the program go on; 0 and 2 are the statuses to exit with, after help and after a
        // usage error. The path is compared for -1 alone.
        int exit_status;
        std::string message_head;  // start of the message
    } cases[] = {
        {"none", {}, "", -1, ""},
        {"single dash, separate value", {"-c", "a.yaml"}, "a.yaml", -1, ""},
        {"double dash, separate value", {"--c", "a.yaml"}, "a.yaml", -1, ""},
        {"single dash with =", {"-c=a.yaml"}, "a.yaml", -1, ""},
        {"double dash with =", {"--c=a.yaml"}, "a.yaml", -1, ""},
        {"value may start with a dash", {"-c", "-odd"}, "-odd", -1, ""},
        {"last one wins", {"-c", "a", "-c", "b"}, "b", -1, ""},
        {"word first hides the option", {"run", "-c", "a.yaml"}, "", -1, ""},
        {"word after the option is ignored", {"-c", "a.yaml", "extra", "-x"}, "a.yaml", -1, ""},
        {"double dash ends options", {"--", "-c", "a"}, "", -1, ""},
        {"lone dash is a word", {"-", "-c", "a"}, "", -1, ""},
        {"unknown option", {"-x"}, "", 2, "flag provided but not defined: -x\nUsage of prog:\n"},
        {"unknown after known", {"-c", "a", "--verbose=1"}, "", 2, "flag provided but not defined: -verbose\n"},
        {"missing value", {"-c"}, "", 2, "flag needs an argument: -c\n"},
        {"bad syntax", {"---c"}, "", 2, "bad flag syntax: ---c\n"},
        {"help", {"-h"}, "", 0, "Usage of prog:\n  -c string\n    \tchoose config file.\n"},
        {"long help", {"--help"}, "", 0, "Usage of prog:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ranvex::core::ParseConfigOption(c.args, "prog");
        EXPECT_EQ(got.exit_status, c.exit_status);
        if (c.exit_status < 0) {
            EXPECT_EQ(got.path, c.path);
        }
        // Only the start is compared, since usage text can follow an error. An empty head matches
        // any message.
        EXPECT_TRUE(got.message.starts_with(c.message_head)) << got.message;
    }
}

TEST(CoreConfigOption, PrecedenceOptionThenEnvironmentThenDefault) {
    TempDir tmp;
    fs::path log = tmp.path() / "plain.log";
    // FindConfigPath notes its choice in the plain log, which is opened in the temporary folder so
    // that the lines can be read back.
    ASSERT_TRUE(ranvex::tools::OpenPlainLog(log.string()));
    const std::string root = ranvex::tools::GetRootAbPath();

    setenv("GVA_CONFIG", "/etc/env.yaml", 1);
    ranvex::core::ConfigOption opt;
    opt.path = "/etc/opt.yaml";
    EXPECT_EQ(ranvex::core::FindConfigPath(opt), "/etc/opt.yaml");
    EXPECT_EQ(ranvex::core::FindConfigPath({}), "/etc/env.yaml");
    // An empty variable counts as unset, so the default file below the root is taken.
    setenv("GVA_CONFIG", "", 1);
    EXPECT_EQ(ranvex::core::FindConfigPath({}), root + "/config.yaml");
    unsetenv("GVA_CONFIG");
    EXPECT_EQ(ranvex::core::FindConfigPath({}), root + "/config.yaml");

    std::string text = ReadFile(log);
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The cut is 10 characters of date, 8 of time and 2 blanks; substr throws on a line shorter
    // than that.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));  // after "YYYY/MM/DD HH:MM:SS "
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "您正在使用命令行的-c参数传递的值,config的路径为/etc/opt.yaml");
    EXPECT_EQ(lines[1], "您正在使用GVA_CONFIG环境变量,config的路径为/etc/env.yaml");
    EXPECT_EQ(lines[2], "您正在使用默认的配置文件路径,config的路径为" + root + "/config.yaml");
}

TEST(CoreConfigDecode, KeysIgnoreCaseAndValuesAreWeaklyTyped) {
    struct Case {
        const char* name;
        std::string yaml;
        bool ok;
        // Runs after a failed decode too, to see which fields were still written.
        std::function<void(const Server&)> check;
    } cases[] = {
        {"install template",
         "zap:\n  level: error\n  format: console\n  prefix: \"[ranvex]\"\n  director: log\n  show-line: true\n"
         "  encode-level: LowercaseLevelEncoder\n  stacktrace-key: stacktrace\n  max-size: 30  # MB\n"
         "  max-backups: 10\n  max-age: 30\n  local-time: true\n  compress: true\n  log-in-console: false\n",
         true,
         [](const Server& s) {
             EXPECT_EQ(s.Zap.Level, "error");
             EXPECT_EQ(s.Zap.Prefix, "[ranvex]");
             EXPECT_EQ(s.Zap.Director, "log");
             EXPECT_EQ(s.Zap.StacktraceKey, "stacktrace");
             EXPECT_EQ(s.Zap.MaxSize, 30);
             EXPECT_EQ(s.Zap.MaxBackups, 10);
             EXPECT_EQ(s.Zap.MaxAge, 30);
             EXPECT_TRUE(s.Zap.ShowLine && s.Zap.LocalTime && s.Zap.Compress);
             EXPECT_FALSE(s.Zap.LogInConsole);
             EXPECT_EQ(s.Sqlite.Path, "");
             EXPECT_EQ(s.Sqlite.IdleConns(), 10);
         }},
        {"keys in any case", "ZAP:\n  Level: DEBUG\n  MAX-SIZE: 5\nSqlite:\n  Log-Mode: Info\n  PATH: data\n", true,
         [](const Server& s) {
             EXPECT_EQ(s.Zap.Level, "DEBUG");
             EXPECT_EQ(s.Zap.MaxSize, 5);
             EXPECT_EQ(s.Sqlite.LogMode, "Info");
             EXPECT_EQ(s.Sqlite.Path, "data");
         }},
        {"texts become numbers and truth values",
         "zap:\n  max-size: \"12\"\n  max-age: 0x10\n  compress: \"1\"\n  show-line: T\n  local-time: 2\n"
         "sqlite:\n  max-open-conns: \"5\"\n  singular: \"true\"\n",
         true,
         [](const Server& s) {
             // Quoted digits are parsed, 0x10 is read as hexadecimal 16, and "1", T and 2 count as
             // true.
             EXPECT_EQ(s.Zap.MaxSize, 12);
             EXPECT_EQ(s.Zap.MaxAge, 16);
             EXPECT_TRUE(s.Zap.Compress && s.Zap.ShowLine && s.Zap.LocalTime);
             EXPECT_EQ(s.Sqlite.MaxOpenConns, 5);
             EXPECT_TRUE(s.Sqlite.Singular);
         }},
        {"numbers and truth values become texts", "zap:\n  level: 3\n  prefix: true\nsystem:\n  env: 1.5\n", true,
         [](const Server& s) {
             EXPECT_EQ(s.Zap.Level, "3");
             EXPECT_EQ(s.Zap.Prefix, "true");
             EXPECT_EQ(s.System.Env, "1.5");
         }},
        {"truth values and floats become numbers", "zap:\n  max-size: true\n  max-age: 2.9\n", true,
         [](const Server& s) {
             // true becomes 1, and 2.9 loses its fraction instead of being rounded to 3.
             EXPECT_EQ(s.Zap.MaxSize, 1);
             EXPECT_EQ(s.Zap.MaxAge, 2);
         }},
        {"empty and null values", "zap:\n  prefix: \"\"\n  level:\n  max-size: ~\n", true,
         [](const Server& s) {
             EXPECT_EQ(s.Zap.Prefix, "");
             EXPECT_EQ(s.Zap.Level, "seed");  // written without a value: left as it was
             // The tilde is YAML's null and leaves the seeded 7, whereas the quoted empty prefix
             // is a real value.
             EXPECT_EQ(s.Zap.MaxSize, 7);
         }},
        {"unknown keys and sections ignored", "zap:\n  colour: red\nother:\n  a: 1\n", true,
         [](const Server& s) { EXPECT_EQ(s.Zap.Level, "seed"); }},
        {"bad values reported, the rest decoded",
         "zap:\n  max-size: big\n  prefix: \"[p]\"\n  compress: maybe\nsqlite:\n  max-idle-conns: [1]\n", false,
         [](const Server& s) {
             // "big" is no number, so the seeded 7 stays, yet the prefix after it is decoded: one
             // bad value does not end the decoding.
             EXPECT_EQ(s.Zap.MaxSize, 7);
             EXPECT_EQ(s.Zap.Prefix, "[p]");
             EXPECT_FALSE(s.Zap.Compress);
         }},
        {"section that is not a map", "zap: text\nsystem:\n  env: prod\n", false,
         [](const Server& s) { EXPECT_EQ(s.System.Env, "prod"); }},
        {"out of range", "sqlite:\n  max-open-conns: 99999999999\n", false,
         [](const Server& s) { EXPECT_EQ(s.Sqlite.MaxOpenConns, 0); }},
        {"empty document", "", true, [](const Server& s) { EXPECT_EQ(s.Zap.Level, "seed"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        // Seeds that differ from the defaults tell a field left alone from one that was reset.
        s.Zap.Level = "seed";
        s.Zap.MaxSize = 7;
        auto r = ranvex::core::DecodeConfigText(c.yaml, s);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
        c.check(s);
    }

    Server untouched;
    untouched.Zap.Prefix = "keep";
    // A syntax error, unlike a bad value, leaves no document to decode, so the target keeps what
    // it had.
    auto bad = ranvex::core::DecodeConfigText("zap: [unclosed\n", untouched);
    ASSERT_FALSE(bad);
    EXPECT_EQ(untouched.Zap.Prefix, "keep");
}


TEST(CoreConfigWatch, ReplacedFileChangesTheNextLinePrefix) {
    TempDir tmp;
    ASSERT_TRUE(ranvex::tools::OpenPlainLog((tmp.path() / "plain.log").string()));
    // Starts from no configuration, so the prefix read below can only come from Open.
    ranvex::core::SetAppConfig(nullptr);
    fs::path file = tmp.path() / "config.yaml";
    WriteFile(file, "zap:\n  prefix: \"[old]\"\n  level: error\n");
    auto reader = ranvex::core::ConfigReader::Open(file.string());
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(ranvex::core::AppConfig()->Zap.Prefix, "[old]");
    auto stamp = [] {
        return ranvex::core::internal::ZapBuilder::CustomTimeEncoder(std::chrono::system_clock::now());
    };
    // The 2 is the first digit of the year, so the time follows the prefix directly.
    EXPECT_TRUE(stamp().starts_with("[old]2")) << stamp();

    // An editor's save: write a new file beside it, rename it over the old one.
    testing::internal::CaptureStdout();
    WriteFile(tmp.path() / ".config.yaml.swp", "zap:\n  prefix: \"[new]\"\n");
    // The rename puts another file under the watched name, so a watch tied to the old file alone
    // would miss this and later changes.
    fs::rename(tmp.path() / ".config.yaml.swp", file);
    // Reloading happens in the background, so the test waits on the counter before it looks at the
    // result.
    ASSERT_TRUE(WaitFor([&] { return (*reader)->reloads() >= 1; }));
    // The single line also shows that writing the .swp file beside it caused no report.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "config file changed: " + file.string() + "\n");
    EXPECT_TRUE(stamp().starts_with("[new]2")) << stamp();
    EXPECT_EQ(ranvex::core::AppConfig()->Zap.Level, "error");  // deleted key keeps its value

    // Written in place.
    WriteFile(file, "zap:\n  prefix: \"[third]\"\n");
    // At least 2, as one save in place can raise several change events.
    ASSERT_TRUE(WaitFor([&] { return (*reader)->reloads() >= 2; }));
    EXPECT_EQ(ranvex::core::AppConfig()->Zap.Prefix, "[third]");

    // A broken file keeps what was there and is noted in the plain log.
    auto before = ranvex::core::AppConfig();
    WriteFile(file, "zap: [broken\n");
    // The log is polled because a failed load brings no new configuration to wait for.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(tmp.path() / "plain.log").find("yaml") != std::string::npos; }));
    // Compares pointers: the very object published before is still there, not an equal copy.
    EXPECT_EQ(ranvex::core::AppConfig(), before);
    ranvex::core::SetAppConfig(nullptr);
}

TEST(CoreConfigWatch, PrefixReadersSeeOldOrNewNeverAMix) {
    auto make = [](const std::string& p) {
        auto s = std::make_shared<Server>();
        s->Zap.Prefix = p;
        return s;
    };
    // Each value repeats one letter, so a mix of the two would equal neither. At 64 characters
    // they exceed the usual inline buffer of std::string, so the text lives on the heap.
    const std::string a(64, 'a'), b(64, 'b');
    ranvex::core::SetAppConfig(make(a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Each round publishes a fresh Server in place of changing the current one, so a reader
        // that holds the old one finds it intact.
        for (int i = 0; !stop; ++i) ranvex::core::SetAppConfig(make(i % 2 ? a : b));
    });
    for (int i = 0; i < 20000; ++i) {
        std::string s = ranvex::core::internal::ZapBuilder::CustomTimeEncoder(std::chrono::system_clock::now());
        std::string p = s.substr(0, 64);
        ASSERT_TRUE(p == a || p == b) << s;
    }
    stop = true;
    writer.join();
    ranvex::core::SetAppConfig(nullptr);
}

TEST(CoreConfigOpen, UnreadableOrUnparsableFileFails) {
    TempDir tmp;
    auto missing = ranvex::core::ConfigReader::Open((tmp.path() / "none.yaml").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + (tmp.path() / "none.yaml").string() + ": No such file or directory");
    WriteFile(tmp.path() / "list.yaml", "- a\n- b\n");
    // The list is valid YAML, but the top level has to be a map of sections.
    EXPECT_FALSE(ranvex::core::ConfigReader::Open((tmp.path() / "list.yaml").string()));
    // Any extension is read as YAML.
    WriteFile(tmp.path() / "conf.txt", "system:\n  env: x\n");
    auto txt = ranvex::core::ConfigReader::Open((tmp.path() / "conf.txt").string());
    ASSERT_TRUE(txt);
    // Open has already published the file when it returns, so no wait is needed.
    EXPECT_EQ(ranvex::core::AppConfig()->System.Env, "x");
    ranvex::core::SetAppConfig(nullptr);
}

}  // namespace
