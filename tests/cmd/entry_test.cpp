// Runs the real executable with a stand-in systemctl on PATH.
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "cmd/child_process.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace ranvex::testing;

namespace {

// The help case compares this with the whole of standard output, so the last newline counts too.
const std::string kUsage =
    "使用方法: 服务名称 install | remove | start | stop | status | restart | help | version\n"
    "    install: 安装采集服务作为系统服务\n"
    "    remove: 将采集服务从系统服务移除\n"
    "    start: 启动采集服务\n"
    "    stop: 停止采集服务\n"
    "    restart: 重启采集服务\n"
    "    status: 查看采集服务的状态\n"
    "    help: 查看采集服务的使用说明\n"
    "    version: 查看采集服务的版本\n"
    "    也可以不传参，不传参时服务将作为前台应用启动，关闭窗口后服务也将关闭\n"
    "例如: ./ranvex.exe install\n";

// Serves twice: as the exact content install must write to config.yaml, and as the configuration
// of the foreground run, which waits for the folder named by director.
const std::string kTemplate =
    "# zap 日志配置\n"
    "zap:\n"
    "  level: error # 日志级别\n"
    "  format: console # 输出格式，支持 console 和 json\n"
    "  prefix: \"[ranvex]\" # 日志前缀\n"
    "  director: log # 日志文件保存目录\n"
    "  show-line: true # 显示行号\n"
    "  encode-level: LowercaseLevelEncoder # 编码日志级别\n"
    "  stacktrace-key: stacktrace # 堆栈信息\n"
    "  max-size: 30  # 单个日志文件最大容量（MB）\n"
    "  max-backups: 10  # 日志文件最多保存多少个备份\n"
    "  max-age: 30  # 保留旧日志文件的最大天数\n"
    "  local-time: true  # 是否使用本地时间\n"
    "  compress: true  # 是否压缩/归档旧日志文件\n"
    "  log-in-console: false # 是否在控制台打印日志\n";

// First line of ZeRed.log whenever the arguments do not start with a command word, even when an
// unknown option then ends the run.
const std::string kHint =
    "当前使用无参直接运行，可以使用有参后台运行，使用方法: 服务名称 install | remove | start | stop | status | "
    "restart | help | version，可以通过ranvex help查看更多使用说明";

const std::string kNotInstalled = "[Error] 服务Ranvex还未安装，请先执行install命令进行安装";

// The executable copied into a folder of its own, which is its program root.
class CmdEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolves symbolic links in the temporary path, because the tests compare whole paths
        // built from root_ with those the program prints.
        root_ = fs::canonical(tmp_.path());
        exe_ = root_ / "ranvex";
        fs::copy_file(RANVEX_BINARY, exe_);
        units_ = root_ / "units";
        fs::create_directories(units_);
    }

    std::map<std::string, std::string> env() const {
        // These variables would change results if they leaked in from the caller's environment:
        // GVA_CONFIG, for one, chooses the configuration file. A test that wants one sets it on
        // the returned copy.
        auto e = EnvironmentWithout({"TEMP", "TMP", "GVA_CONFIG", "INVOCATION_ID", "FAKE_SYSTEMCTL_FAIL"});
        // The fake folder comes first, so a lookup of systemctl finds the one there before the
        // system's own.
        e["PATH"] = std::string(RANVEX_TEST_SOURCE_DIR) + "/platform/service/fake_bin:/usr/bin:/bin";
        e["RANVEX_UNIT_DIR"] = units_.string();
        e["FAKE_SYSTEMCTL_LOG"] = (root_ / "systemctl.log").string();
        return e;
    }

    // ZeRed.log's messages, each line checked for its date and time.
    std::vector<std::string> plainLines() const {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(root_ / "ZeRed.log"));
        // The group captures what follows the stamp: "2025/03/10 09:38:50 abc" gives "abc". A line
        // without a stamp fails the expectation and is kept whole, so the caller's comparison
        // shows it as well.
        const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, stamp)) << l;
            out.push_back(m.size() > 1 ? m[1].str() : l);
        }
        return out;
    }

    // Returns the folder to the state before a first run, keeping just the executable and an empty
    // units folder, so that one fixture can serve many runs.
    void reset() {
        for (const auto& e : fs::directory_iterator(root_))
            if (e.path() != exe_ && e.path() != units_) fs::remove_all(e.path());
        for (const auto& e : fs::directory_iterator(units_)) fs::remove_all(e.path());
        // This line has no stamp, so plainLines fails on it if it survives. Each test that reads
        // the log after a reset thereby also checks that the program starts ZeRed.log afresh.
        WriteFile(root_ / "ZeRed.log", "left from the previous start\n");
    }

    TempDir tmp_;
    fs::path root_, exe_, units_;
};

TEST_F(CmdEntry, WordsPrintExitAndLogExactly) {
    // No case creates this file, so a run that gets as far as loading the configuration ends there
    // with status 1 instead of staying in the foreground.
    const std::string missing = (root_ / "missing.yaml").string();
    const std::string fatal_missing = "Fatal error config file: open " + missing + ": No such file or directory ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // True puts a unit file in place by hand, without running install first.
        bool installed;
        std::string state;  // the unit's state for the stand-in
        // This is the verb the program passes to systemctl, not the word typed: the remove case
        // fails at disable and the install case at enable.
        std::string fail;   // systemctl verb that fails
        std::string gva;    // GVA_CONFIG
        int exit_status;
        // Compared whole. In this table a successful start, stop, restart or remove prints nothing
        // and reports in the log, while a failed command word prints its error here and logs
        // nothing.
        std::string out;
        // The messages expected in ZeRed.log without their stamps, in order and with no others
        // between them.
        std::vector<std::string> log;
    } cases[] = {
        {"help", {"help"}, false, "", "", "", 0, kUsage, {}},
        {"version", {"version"}, false, "", "", "", 0, "v1.0.0_20250310093850", {}},
        {"version ignores later words", {"version", "extra"}, false, "", "", "", 0, "v1.0.0_20250310093850", {}},
        {"status running", {"status"}, true, "active", "", "", 0, "RUNNING", {}},
        {"status stopped", {"status"}, true, "inactive", "", "", 0, "STOPPED", {}},
        {"status failed unit", {"status"}, true, "failed", "", "", 0, "STOPPED", {}},
        {"status other", {"status"}, true, "activating", "", "", 0, "UNKNOW", {}},
        {"status not installed", {"status"}, false, "", "", "", 1, kNotInstalled, {}},
        {"start", {"start"}, true, "", "", "", 0, "", {"服务启动成功"}},
        {"start not installed", {"start"}, false, "", "", "", 1, kNotInstalled, {}},
        {"start fails", {"start"}, true, "", "start", "", 1,
         "[Error] 服务启动失败:systemctl start Ranvex.service failed: exit status 1: "
         "Failed to start Ranvex.service: Access denied",
         {}},
        {"stop", {"stop"}, true, "active", "", "", 0, "", {"服务停止成功"}},
        {"stop fails", {"stop"}, true, "active", "stop", "", 1,
         "[Error] 服务停止失败:systemctl stop Ranvex.service failed: exit status 1: "
         "Failed to stop Ranvex.service: Access denied",
         {}},
        {"restart", {"restart"}, true, "", "", "", 0, "", {"采集服务已重启完成"}},
        {"restart fails", {"restart"}, true, "", "restart", "", 1,
         "[Error] 采集服务重启发生异常:systemctl restart Ranvex.service failed: exit status 1: "
         "Failed to restart Ranvex.service: Access denied",
         {}},
        {"remove", {"remove"}, true, "", "", "", 0, "", {"服务卸载成功"}},
        {"remove fails", {"remove"}, true, "", "disable", "", 1,
         "[Error] 服务卸载失败:systemctl disable Ranvex.service failed: exit status 1: "
         "Failed to disable Ranvex.service: Access denied",
         {}},
        {"remove not installed", {"remove"}, false, "", "", "", 1, kNotInstalled, {}},
        {"install when installed", {"install"}, true, "", "", "", 1, "[Error] 服务Ranvex已安装，无需重新安装", {}},
        {"install fails", {"install"}, false, "", "enable", "", 1,
         "[Error] 服务安装失败:systemctl enable Ranvex.service failed: exit status 1: "
         "Failed to enable Ranvex.service: Access denied",
         {}},
        // Not command words: the collector runs, and here stops at the missing configuration.
        {"no word", {}, false, "", "", missing, 1, "", {kHint, "您正在使用GVA_CONFIG环境变量,config的路径为" + missing, fatal_missing}},
        {"Help", {"Help"}, false, "", "", missing, 1, "", {kHint, "您正在使用GVA_CONFIG环境变量,config的路径为" + missing, fatal_missing}},
        {"START", {"START"}, false, "", "", missing, 1, "", {kHint, "您正在使用GVA_CONFIG环境变量,config的路径为" + missing, fatal_missing}},
        {"option after a word is not seen", {"run", "-c", "/other.yaml"}, false, "", "", missing, 1, "",
         {kHint, "您正在使用GVA_CONFIG环境变量,config的路径为" + missing, fatal_missing}},
        {"option c", {"-c", missing}, false, "", "", "/elsewhere.yaml", 1, "",
         {kHint, "您正在使用命令行的-c参数传递的值,config的路径为" + missing, fatal_missing}},
        {"option c with =", {"--c=" + missing}, false, "", "", "", 1, "",
         {kHint, "您正在使用命令行的-c参数传递的值,config的路径为" + missing, fatal_missing}},
        {"default path", {}, false, "", "", "", 1, "",
         {kHint, "您正在使用默认的配置文件路径,config的路径为" + (root_ / "config.yaml").string(),
          "Fatal error config file: open " + (root_ / "config.yaml").string() + ": No such file or directory "}},
        {"unknown option", {"-x"}, false, "", "", "", 2, "", {kHint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.installed) WriteFile(units_ / "Ranvex.service", "[Service]\nExecStart=/bin/true\n");
        // Empty strings in a case mean "not set": no state file is written here, and the two
        // variables below stay out of the environment.
        if (!c.state.empty()) WriteFile(units_ / "Ranvex.service.state", c.state + "\n");
        auto e = env();
        if (!c.fail.empty()) e["FAKE_SYSTEMCTL_FAIL"] = c.fail;
        // The "option c" case sets this to another path as well and expects the log to name the
        // one from -c, which shows that the option wins over the variable.
        if (!c.gva.empty()) e["GVA_CONFIG"] = c.gva;
        std::vector<std::string> argv = {exe_.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunChild(argv, e);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(plainLines(), c.log);
        // The expected text names -x, so a further case that ends with status 2 through another
        // option needs its own text here.
        if (c.exit_status == 2) {
            EXPECT_EQ(r.err, "flag provided but not defined: -x\nUsage of " + exe_.string() +
                                 ":\n  -c string\n    \tchoose config file.\n");
        }
    }
}

// The steps after the second reset build on each other: the unit installed there makes the next
// install fail, and the remove at the end takes that same unit away.
TEST_F(CmdEntry, InstallWritesTheTemplateOnceAndTheUnit) {
    reset();
    auto r = RunChild({exe_.string(), "install"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(plainLines(), std::vector<std::string>{"服务安装成功"});
    EXPECT_EQ(ReadFile(root_ / "config.yaml"), kTemplate);
    // Counts bytes, not characters; a Chinese character takes three in UTF-8. The comparison above
    // would still pass if both texts changed alike, while this pins the size.
    EXPECT_EQ(kTemplate.size(), 659u);
    // This is mode 0644; the mask leaves the set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(root_ / "config.yaml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::string unit = ReadFile(units_ / "Ranvex.service");
    EXPECT_NE(unit.find("Description=采集服务程序，用户对各类设备进行数据采集\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + exe_.string() + "\"\n"), std::string::npos) << unit;
    // The whole call log is compared, so the order counts, and install must not start the service.
    EXPECT_EQ(ReadFile(root_ / "systemctl.log"), "daemon-reload\nenable Ranvex.service\n");

    // An existing configuration file is left alone; the service is still installed.
    reset();
    // Differs from the template on purpose, so that an overwrite would show.
    WriteFile(root_ / "config.yaml", "zap:\n  level: debug\n");
    r = RunChild({exe_.string(), "install"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(ReadFile(root_ / "config.yaml"), "zap:\n  level: debug\n");
    EXPECT_TRUE(fs::exists(units_ / "Ranvex.service"));

    // Installed already: fails before the file is looked at.
    fs::remove(root_ / "config.yaml");
    r = RunChild({exe_.string(), "install"}, env());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(fs::exists(root_ / "config.yaml"));

    // Remove takes the unit away again.
    r = RunChild({exe_.string(), "remove"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_FALSE(fs::exists(units_ / "Ranvex.service"));
}

// A failed install leaves no unit behind: every word then agrees that the service is not
// installed, and install works again.
TEST_F(CmdEntry, FailedInstallLeavesNoService) {
    reset();
    auto e = env();
    // An install calls daemon-reload before enable, as the log in the test above shows, so this
    // run fails at its first systemctl call.
    e["FAKE_SYSTEMCTL_FAIL"] = "daemon-reload";
    auto r = RunChild({exe_.string(), "install"}, e);
    EXPECT_EQ(r.exit_status, 1);
    // The gap before the last colon is where the other messages carry the unit's name;
    // daemon-reload is called without one.
    EXPECT_EQ(r.out,
              "[Error] 服务安装失败:systemctl daemon-reload failed: exit status 1: "
              "Failed to daemon-reload : Access denied");
    EXPECT_FALSE(fs::exists(units_ / "Ranvex.service"));
    for (const char* word : {"remove", "status"}) {
        SCOPED_TRACE(word);
        // Uses a new env() without the failure switch, so the error can come from the missing unit
        // alone.
        r = RunChild({exe_.string(), word}, env());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, kNotInstalled);
    }
    // There is no reset before this: the install must succeed in the folder just as the failed one
    // left it.
    r = RunChild({exe_.string(), "install"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_TRUE(fs::exists(units_ / "Ranvex.service"));
}

TEST_F(CmdEntry, TemplateStatusFailureEndsInstall) {
    reset();
    // A path through a regular file cannot be looked up: the status fails, not for absence.
    fs::create_symlink("/etc/hostname/inner", root_ / "config.yaml");
    auto r = RunChild({exe_.string(), "install"}, env());
    EXPECT_EQ(r.exit_status, 1);
    // Unlike the error texts in the table of words, this one ends with a newline.
    EXPECT_EQ(r.out, "[Error] 查找配置文件发生了错误：stat " + (root_ / "config.yaml").string() + ": Not a directory\n");
    EXPECT_FALSE(fs::exists(units_ / "Ranvex.service"));
    EXPECT_EQ(plainLines(), std::vector<std::string>{});
}

// The foreground run reads the configuration, builds the logger, and ends
// cleanly on an interrupt. It runs in a network namespace of its own, where the
// collector's fixed HTTP port is free.
TEST_F(CmdEntry, ForegroundRunEndsOnInterrupt) {
    // RunChild returns after its child has ended, but this test must signal a running process, so
    // it spawns the program itself and keeps the pid.
    reset();
    WriteFile(root_ / "config.yaml", kTemplate);
    auto e = env();
    std::vector<std::string> envs;
    for (const auto& [k, v] : e) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    // unshare execs the program in its own process, so pid is the collector's.
    std::string unshare = "/usr/bin/unshare", flags = "-rn", exe = exe_.string();
    char* argv[] = {unshare.data(), flags.data(), exe.data(), nullptr};
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, unshare.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // A failed ASSERT returns from the test at once; this destructor then kills and reaps the
    // collector, so that it does not outlive the test.
    struct Reaper {
        pid_t pid;
        int status = 0;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    } child{pid};
    // The logger's folder appears once the start-up thread has built the logger.
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return fs::exists(root_ / "log"); }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(10)));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The process is already reaped, so its pid may go to another one; without this the destructor
    // would send SIGKILL to that number.
    child.reaped = true;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(root_ / "log" / "ranvex.log");
    auto lines = plainLines();
    // An ASSERT, because lines[2] is read below. The line between the two compared ones names the
    // configuration path, which the "default path" case checks.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHint);
    // The folder is the template's director value, log, taken below the program root.
    EXPECT_EQ(lines[2], "create " + (root_ / "log").string() + " directory");
}

}  // namespace
