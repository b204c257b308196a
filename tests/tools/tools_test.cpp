/*
 * Checks the helpers for bit strings, path containment, program root lookup and the plain log. The
 * first two are called directly over tables of inputs. The root lookup depends on where the
 * running executable lies and on TEMP and TMP, so rootFor puts a copy of the probe in a chosen
 * folder, runs it as a child process and returns what it printed. The log test works on a real
 * file, because truncation and appending show only there.
 */
#include <gtest/gtest.h>

#include "cmd/child_process.h"
#include "tools/binary_string.h"
#include "tools/plain_log.h"
#include "tools/program_root.h"

namespace fs = std::filesystem;
using namespace ranvex::testing;

namespace {

TEST(ToolsBytesToBinaryString, MostSignificantBitFirstBytesInOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::string want;
    } cases[] = {
        {"empty", {}, ""},
        {"A5", {0xA5}, "10100101"},
        {"two bytes", {0x01, 0x80}, "0000000110000000"},
        {"all set and clear", {0xFF, 0x00}, "1111111100000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranvex::tools::BytesToBinaryString(c.in), c.want);
    }
}

// A match has to end at a separator: /tmp/xy/bin is not within /tmp/x although the text begins the
// same. A folder contains itself, and a trailing slash on dir makes no difference.
TEST(ToolsPathWithin, WholeComponentsOnly) {
    struct Case {
        std::string path, dir;
        bool want;
    } cases[] = {
        {"/tmp/x/bin", "/tmp/x", true},  {"/tmp/x", "/tmp/x", true},     {"/tmp/x", "/tmp/x/", true},
        {"/tmp/xy/bin", "/tmp/x", false}, {"/opt/tmp/x", "/tmp/x", false}, {"/opt/ranvex", "", false},
        {"", "/tmp", false},              {"/anything", "/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.dir);
        EXPECT_EQ(ranvex::tools::PathWithin(c.path, c.dir), c.want);
    }
}

// Runs a copy of the probe placed in `exe_dir` with the given TEMP/TMP values
// ("-" leaves the variable unset).
std::string rootFor(const fs::path& exe_dir, const std::string& temp, const std::string& tmp) {
    fs::create_directories(exe_dir);
    fs::path exe = exe_dir / "probe";
    // Several cases share one folder, so a copy left by an earlier case has to be replaced;
    // without this option copy_file would fail.
    fs::copy_file(RANVEX_PROGRAM_ROOT_PROBE, exe, fs::copy_options::overwrite_existing);
    auto env = EnvironmentWithout({"TEMP", "TMP"});
    if (temp != "-") env["TEMP"] = temp;
    if (tmp != "-") env["TMP"] = tmp;
    auto r = RunChild({exe.string()}, env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

TEST(ToolsProgramRoot, SourceTreeOnlyWhenInsideTheTemporaryFolder) {
    TempDir tmp;
    // The probe's output is compared as text, so the base must be free of links, or the resolved
    // path it prints could differ from the expected one.
    fs::path base = fs::canonical(tmp.path());
    fs::path temp = base / "t";
    fs::create_directories(temp);
    const std::string source = RANVEX_SOURCE_ROOT;
    // In the row where TEMP wins, TMP does hold the executable, yet its own folder is expected: a
    // non-empty TEMP decides alone. An empty value counts as unset.
    struct Case {
        const char* name;
        fs::path exe_dir;
        std::string temp, tmp, want;
    } cases[] = {
        {"inside TEMP", temp / "build", temp.string(), "-", source},
        {"inside TMP, TEMP unset", temp / "build", "-", temp.string(), source},
        {"inside TMP, TEMP empty", temp / "build", "", temp.string(), source},
        {"TEMP wins over TMP", temp / "build", (base / "elsewhere").string(), temp.string(), (temp / "build").string()},
        {"neither set", temp / "build", "-", "-", (temp / "build").string()},
        {"both empty", temp / "build", "", "", (temp / "build").string()},
        {"name shares a prefix only", base / "t2" / "bin", temp.string(), "-", (base / "t2" / "bin").string()},
        {"TEMP reached through a link", temp / "build", (base / "link").string(), "-", source},
    };
    // The table holds only the link's path; the link itself must exist before the last case runs
    // its probe.
    fs::create_symlink(temp, base / "link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rootFor(c.exe_dir, c.temp, c.tmp), c.want);
    }
}

TEST(ToolsProgramRoot, ExecutableFolderLinksResolved) {
    TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "alias");
    fs::copy_file(RANVEX_PROGRAM_ROOT_PROBE, base / "real" / "probe");
    auto r = RunChild({(base / "alias" / "probe").string()}, EnvironmentWithout({"TEMP", "TMP"}));
    EXPECT_EQ(r.out, (base / "real").string());
}

TEST(ToolsPlainLog, LineLayoutAndTruncatingAppend) {
    struct tm t {};
    // tm counts years from 1900 and months from 0, so month 2 prints as 03.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(ranvex::tools::PlainLine("服务启动成功", t), "2025/03/09 07:05:03 服务启动成功\n");
    EXPECT_EQ(ranvex::tools::PlainLine("ends\n", t), "2025/03/09 07:05:03 ends\n");
    EXPECT_EQ(ranvex::tools::PlainLine("", t), "2025/03/09 07:05:03 \n");

    TempDir tmp;
    fs::path log = tmp.path() / "ZeRed.log";
    WriteFile(log, "old content\n");
    ASSERT_TRUE(ranvex::tools::OpenPlainLog(log.string()));
    EXPECT_EQ(ReadFile(log), "");  // truncated on open
    ranvex::tools::PlainLog("first");
    // Another writer puts bytes at offset 0; appended lines still land at the end.
    {
        // Opening with in and out keeps the content. XX then replaces the first two digits of the
        // year, so the checks below look at line ends only.
        std::fstream other(log, std::ios::in | std::ios::out | std::ios::binary);
        other.seekp(0);
        other << "XX";
    }
    ranvex::tools::PlainLog("second");
    std::string text = ReadFile(log);
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text.substr(0, nl).ends_with(" first")) << text;
    EXPECT_TRUE(text.ends_with(" second\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
