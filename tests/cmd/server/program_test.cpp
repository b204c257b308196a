// Starts the real executable in a network namespace of its own (it listens on port 8820 of all
// interfaces), in a folder of its own that becomes its program root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kConfig =
    "zap:\n"
    "  level: info\n"
    "  format: console\n"
    "  director: log\n"
    "  show-line: false\n"
    "  log-in-console: false\n"
    "sqlite:\n"
    "  path: db\n";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Messages of the log lines (console layout: time, level, message, fields, tab-separated).
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (cols.size() >= 3) out.push_back(cols[2]);
    }
    return out;
}

int indexOf(const std::vector<std::string>& v, const std::string& s) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == s) return static_cast<int>(i);
    return -1;
}

class Exe {
public:
    explicit Exe(const std::string& name) {
        static int counter = 0;
        dir_ = fs::path(RANVEX_BINARY_DIR) / "tests/cmd/server/runs" /
               (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::path exe = fs::path(RANVEX_BINARY_DIR) / "src/cmd/ranvex/ranvex";
        std::error_code ec;
        fs::create_hard_link(exe, dir_ / "ranvex", ec);  // a hard link keeps the program root here
        if (ec) fs::copy_file(exe, dir_ / "ranvex");
    }
    ~Exe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
    }
    const fs::path& dir() const { return dir_; }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }
    std::string Log() const { return readFile(dir_ / "log/ranvex.log"); }
    std::string PlainLog() const { return readFile(dir_ / "ZeRed.log"); }
    // What the executable wrote to standard error; kept in a file from the next Start on.
    void CaptureStderr() { capture_stderr_ = true; }
    std::string Stderr() const { return readFile(dir_ / "stderr.out"); }

    // `before` runs in the namespace's shell before the executable replaces it.
    void Start(const std::string& before = "", const std::vector<std::string>& env = {}, const std::string& as_user = "") {
        std::string script = "ip link set lo up && " + before + " exec ./ranvex";
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            if (capture_stderr_) {
                int fd = ::open("stderr.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
                ::close(fd);
            }
            ::unsetenv("TEMP");
            ::unsetenv("TMP");
            ::unsetenv("GVA_CONFIG");
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            if (as_user.empty()) {
                ::execl("/usr/bin/unshare", "unshare", "-rn", "/bin/sh", "-c", script.c_str(), nullptr);
            } else {
                ::execl("/usr/bin/setpriv", "setpriv", "--reuid", as_user.c_str(), "--regid", as_user.c_str(),
                        "--clear-groups", "/bin/sh", "-c", "exec ./ranvex", nullptr);
            }
            ::_exit(127);
        }
    }
    // Exit status, or nullopt when the process is still running at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = 60s) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool WaitForLog(const std::string& message, std::chrono::milliseconds deadline = 60s) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (indexOf(messages(Log()), message) >= 0) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return indexOf(messages(Log()), message) >= 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void Signal(int signo) { ::kill(pid_, signo); }
    // Starts the collector once and kills it, so that its databases exist to be filled.
    void MakeDatabases() {
        Start();
        ASSERT_TRUE(WaitForLog("Server Start Awaiting Signal")) << Log();
        Signal(SIGKILL);
        ASSERT_TRUE(Wait(30s).has_value());
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    bool capture_stderr_ = false;
};

std::string sqlite(const fs::path& db, const std::string& sql) {
    std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST(Program, SignalsEndTheProcessAfterTheShutdownSteps) {
    struct Case {
        int signo;
        std::string name;
    };
    for (const Case& c : {Case{SIGINT, "interrupt"}, Case{SIGTERM, "terminated"}}) {
        SCOPED_TRACE(c.name);
        Exe run("signal");
        run.Write("config.yaml", kConfig);
        // A client inside the namespace asks for /ping once the server listens.
        run.Start(
            "(i=0; while [ $i -lt 300 ]; do curl -s -o ping.out http://127.0.0.1:8820/ping && break; "
            "sleep 0.1; i=$((i+1)); done) </dev/null >/dev/null 2>&1 &");
        ASSERT_TRUE(run.WaitForLog("Server Start Awaiting Signal")) << run.Log() << run.PlainLog();
        auto end = std::chrono::steady_clock::now() + 30s;
        while (readFile(run.dir() / "ping.out").empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(readFile(run.dir() / "ping.out"), "pong");
        run.Signal(c.signo);
        auto status = run.Wait(30s);
        ASSERT_TRUE(status.has_value()) << "still running after the signal\n" << run.Log();
        EXPECT_EQ(*status, 0);

        auto msgs = messages(run.Log());
        int init_config = indexOf(msgs, "开始初始化配置表");
        int init_alarm = indexOf(msgs, "开始初始化告警表");
        int awaiting = indexOf(msgs, "Server Start Awaiting Signal");
        int signal = indexOf(msgs, c.name);
        int exiting = indexOf(msgs, "Exiting");
        EXPECT_TRUE(init_config >= 0 && init_config < init_alarm && init_alarm < awaiting) << run.Log();
        EXPECT_GT(signal, awaiting) << run.Log();
        EXPECT_GT(exiting, signal) << run.Log();
        // Both databases were migrated and closed cleanly: no hot journal is left behind.
        for (const char* db : {"db/ranvex.db", "db/alarm.db"}) {
            EXPECT_TRUE(fs::exists(run.dir() / db)) << db;
            EXPECT_FALSE(fs::exists(run.dir() / (std::string(db) + "-journal"))) << db;
            EXPECT_EQ(sqlite(run.dir() / db, "PRAGMA integrity_check;"), "ok\n") << db;
        }
        EXPECT_NE(sqlite(run.dir() / "db/alarm.db", ".tables"), "") << "the alarm table was migrated";
    }
}

// Port 8820 is held inside the namespace before the collector starts: by another program, or
// by a first collector of its own folder. The reason the collector ends is in its log and on
// standard error.
TEST(Program, TakenPortEndsTheProcessWithStatus1) {
    Exe first("first");
    first.Write("config.yaml", kConfig);
    const std::string listening =
        "i=0; while ! ss -ltn | grep -q ':8820 ' && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;";
    // The holders' output goes nowhere, so that they cannot hold the test's pipes open once
    // the test is done; each ends by itself after a minute at the latest.
    const struct {
        std::string name;
        std::string holder;
    } cases[] = {
        {"another program",
         "(timeout 60 socat TCP-LISTEN:8820,reuseaddr,fork /dev/null </dev/null >/dev/null 2>&1 &) && " + listening},
        {"a first collector", "(cd '" + first.dir().string() +
                                  "' && sh -c 'echo $$ > pid; exec timeout 60 ./ranvex' </dev/null >/dev/null 2>&1 &) && " +
                                  listening},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exe run("port");
        run.Write("config.yaml", kConfig);
        run.CaptureStderr();
        run.Start(c.holder);
        auto status = run.Wait(60s);
        ASSERT_TRUE(status.has_value()) << run.Log();
        EXPECT_EQ(*status, 1);
        std::string log = run.Log();
        EXPECT_GE(indexOf(messages(log), "Start HTTP Server error"), 0) << log;
        EXPECT_NE(log.find("address already in use"), std::string::npos) << log;
        const std::string err = run.Stderr();
        EXPECT_NE(err.find("Start HTTP Server error"), std::string::npos) << err;
        EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
    }
    // The first collector ends by its terminate signal (through timeout, which passes it on).
    std::istringstream pidText(readFile(first.dir() / "pid"));
    pid_t pid = 0;
    ASSERT_TRUE(pidText >> pid) << "the first collector did not start";
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the first collector still runs";
}

// A kill during an import leaves its record in state 0; the next start ends it with a line
// saying so, and leaves ended records alone.
TEST(Program, ImportRecordLeftUnfinishedIsEndedAtTheNextStart) {
    Exe run("import");
    run.Write("config.yaml", kConfig);
    ASSERT_NO_FATAL_FAILURE(run.MakeDatabases());
    const auto db = run.dir() / "db/ranvex.db";
    sqlite(db, "INSERT INTO import_record (file_path, result, state) VALUES ('a.xlsx', '设备 Sheet页读取完成' || char(10), 0),"
               " ('b.xlsx', 'done' || char(10), 1);");
    fs::remove(run.dir() / "log/ranvex.log");  // the next wait sees the second start's lines only

    run.Start();
    ASSERT_TRUE(run.WaitForLog("Server Start Awaiting Signal")) << run.Log();
    EXPECT_EQ(sqlite(db, "SELECT state, result FROM import_record ORDER BY id;"),
              "1|设备 Sheet页读取完成\n配置导入被中断：采集器在导入结束前已退出\n\n1|done\n\n");
}

// The test broker's record (one JSON line per frame), read on as it grows: each line is
// parsed once, so a poll stays short however long the run.
class BrokerRecord {
public:
    explicit BrokerRecord(fs::path path) : path_(std::move(path)) {}
    void Read() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line) && !in.eof()) {  // a line without its newline is read again
            offset_ += line.size() + 1;
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (j.value("code", 0) == 35) unregisters_ += 1;
            if (!j.value("message", false)) continue;
            lastArrival_ = std::max(lastArrival_, j.value("at", 0.0));
            messages_.push_back(std::move(j));
        }
    }
    const std::vector<nlohmann::json>& Messages() const { return messages_; }
    double LastArrival() const { return lastArrival_; }  // seconds since the epoch
    int Unregisters() const { return unregisters_; }

private:
    fs::path path_;
    std::size_t offset_ = 0;
    std::vector<nlohmann::json> messages_;
    double lastArrival_ = 0;
    int unregisters_ = 0;
};

// A terminate signal while a device's data messages wait behind a slow broker: once collection
// has stopped they are sent within the shutdown's time; a broker that takes nothing gets them
// counted at error level. The process ends in time either way and takes no leave of the broker.
TEST(Program, QueueSendsWhatWaitsAtExitOrCountsIt) {
    struct Case {
        std::string name;
        std::string mode;
        int delayMs;
        bool delivered;
    };
    const Case cases[] = {{"slow broker", "ok", 1000, true}, {"silent broker", "silent", 0, false}};
    constexpr int kDevices = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exe run("queue");
        run.Write("config.yaml", kConfig);
        ASSERT_NO_FATAL_FAILURE(run.MakeDatabases());
        // One Modbus instance whose link never opens, its devices pushing every 100 ms.
        const auto db = run.dir() / "db/ranvex.db";
        EXPECT_EQ(sqlite(db, "INSERT INTO system_config (c_code, name_servers, retry, data_topic) VALUES ('C1', '127.0.0.1:19876', 2, 'T');"
                             "INSERT INTO protocol_instance (name, code, protocol, ip, port, mod_type, timeout, retries, period, state)"
                             " VALUES ('pi', 'pi1', 'modbus', '127.0.0.1', '1', 'tcp', 200, 0, 100, 1);"
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kDevices - 1) +
                                 ") INSERT INTO device (name, code, pi_code, slave_id, read_interval, push_to_mq, push_type,"
                                 " push_period, state) SELECT 'd' || i, 'dev-' || i, 'pi1', '1', 0, 1, 1, 100, 1 FROM n;"),
                  "");
        run.Write("peer.json", nlohmann::json({{"record", "frames.jsonl"},
                                               {"nameServerPorts", {19876}},
                                               {"brokers", {{{"name", "broker-a"}, {"mode", c.mode}, {"delayMs", c.delayMs},
                                                             {"port", 19911}}}},
                                               {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}})
                                   .dump());
        fs::remove(run.dir() / "log/ranvex.log");
        // The broker runs in the collector's namespace until its input closes or the test ends it.
        const std::string peer = std::string(RANVEX_TEST_SOURCE_DIR) + "/peers/rocketmq/peer.py";
        run.Start("(sleep 120 </dev/null 2>/dev/null | python3 '" + peer + "' peer.json > peer.out 2>&1 & echo $! > peer.pid) && i=0; "
                  "while ! grep -q nameServers peer.out 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done;");
        struct EndPeer {
            const Exe& run;
            ~EndPeer() {
                std::istringstream pid(readFile(run.dir() / "peer.pid"));
                int p = 0;
                if (pid >> p && p > 0) ::kill(p, SIGKILL);
            }
        } endPeer{run};
        ASSERT_TRUE(run.WaitForLog("Server Start Awaiting Signal")) << run.Log();
        // Messages of every device reach the broker.
        BrokerRecord record(run.dir() / "frames.jsonl");
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (record.Read(); record.Messages().size() < 2 * kDevices && std::chrono::steady_clock::now() < end; record.Read())
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(record.Messages().size(), 2u * kDevices) << run.Log();
        std::this_thread::sleep_for(2s);
        const auto wallNow = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        if (c.delayMs > 0) {
            // The devices' sends leave in rounds, one broker delay apart: right after a round
            // nothing may wait yet. Halfway to the next one every device has a batch under way
            // and the pushes of several periods behind it.
            bool halfway = false;
            while (!halfway && std::chrono::steady_clock::now() < end) {
                record.Read();
                const double wait = record.LastArrival() + c.delayMs / 2000.0 - wallNow();
                halfway = wait > 0;
                std::this_thread::sleep_for(halfway ? std::chrono::duration<double>(wait) : 20ms);
            }
            ASSERT_TRUE(halfway) << "no round of sends came\n" << run.Log();
        }

        const double signalled = wallNow();
        const auto began = std::chrono::steady_clock::now();
        run.Signal(SIGTERM);
        auto status = run.Wait(30s);
        ASSERT_TRUE(status.has_value()) << "still running after the signal\n" << run.Log();
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);

        const std::string log = run.Log();
        record.Read();
        std::map<std::string, int> sentAfter;
        for (const auto& m : record.Messages()) {
            if (m.value("at", 0.0) > signalled) sentAfter[m["properties"].value("deviceCode", "")] += 1;
        }
        int dropped = 0;
        {
            std::istringstream in(log);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("\terror\tproducer shut down, waiting messages dropped\t") == std::string::npos) continue;
                auto fields = nlohmann::json::parse(line.substr(line.rfind('\t') + 1), nullptr, false);
                if (!fields.is_discarded()) dropped += std::stoi(fields.value("dropped", "0"));
            }
        }
        if (c.delivered) {
            EXPECT_EQ(sentAfter.size(), size_t{kDevices}) << "every device's waiting messages went out after the signal";
            EXPECT_EQ(dropped, 0) << log;
        } else {
            EXPECT_GT(dropped, kDevices) << log;
        }
        EXPECT_EQ(record.Unregisters(), 0);
    }
}

TEST(Program, StartupFailures) {
    struct Case {
        std::string name;
        std::function<void(Exe&)> prepare;
        std::vector<std::string> env;
        std::string as_user;
        int status;
        std::string plain_log;  // expected text in ZeRed.log, and on standard error
        std::string log;        // expected message in ranvex.log; empty: not checked
    };
    const Case cases[] = {
        {"configuration file missing", [](Exe&) {}, {"GVA_CONFIG=/nonexistent/ranvex.yaml"}, "", 1,
         "Fatal error config file", ""},
        {"configuration path is a folder", [](Exe& r) { fs::create_directories(r.dir() / "conf.d"); },
         {"GVA_CONFIG=conf.d"}, "", 1, "Is a directory", ""},
        {"database folder is a file",
         [](Exe& r) {
             r.Write("config.yaml", kConfig);
             r.Write("db", "not a folder");
         },
         {}, "", 1, "发生了一个异常:", "打开数据库失败, 请检查参数"},
        {"database folder read-only",
         [](Exe& r) {
             r.Write("config.yaml", kConfig);
             fs::create_directories(r.dir() / "db");
             fs::create_directories(r.dir() / "log");
             fs::permissions(r.dir(), fs::perms::all);
             fs::permissions(r.dir() / "log", fs::perms::all);
             fs::permissions(r.dir() / "db", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         {}, "65534", 1, "发生了一个异常:", "打开数据库失败, 请检查参数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exe run("fail");
        c.prepare(run);
        run.CaptureStderr();
        run.Start("", c.env, c.as_user);
        auto status = run.Wait(60s);
        ASSERT_TRUE(status.has_value()) << run.Log();
        EXPECT_EQ(*status, c.status) << run.PlainLog() << run.Log();
        EXPECT_FALSE(run.PlainLog().empty());
        EXPECT_NE(run.PlainLog().find(c.plain_log), std::string::npos) << run.PlainLog();
        EXPECT_NE(run.Stderr().find(c.plain_log), std::string::npos) << run.Stderr();
        if (!c.log.empty()) EXPECT_GE(indexOf(messages(run.Log()), c.log), 0) << run.Log();
        EXPECT_LT(indexOf(messages(run.Log()), "Server Start Awaiting Signal"), 0);
    }
}

}  // namespace
