#pragma once

// The node-bacnet controller of tests/peers/bacnet/device.js, run by a test: started
// (and restarted) on an address and port, its standard output kept in a file.
// Started with posix_spawnp: a test process has threads, and a forked child that
// allocates before exec can hang on a lock another thread held.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ranvex::testpeers {

class BacnetDevicePeer {
public:
    static std::filesystem::path Dir() { return std::filesystem::path(RANVEX_TEST_SOURCE_DIR) / "peers" / "bacnet"; }
    static bool Installed() { return std::filesystem::exists(Dir() / "node_modules" / "node-bacnet"); }

    // `launcher` words come before node (nsenter into the peer's namespace);
    // `extra` arguments go to device.js.
    BacnetDevicePeer(int port, int analog, std::string ip = "127.0.0.2", std::vector<std::string> launcher = {},
                     std::vector<std::string> extra = {})
        : port_(port), analog_(analog), ip_(std::move(ip)), launcher_(std::move(launcher)), extra_(std::move(extra)),
          out_(std::filesystem::temp_directory_path() /
               ("bacnet-peer-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".out")) {
        std::ofstream(out_).close();  // a fresh output for this peer; restarts append to it
        Start();
    }
    ~BacnetDevicePeer() {
        Kill();
        std::filesystem::remove(out_);
    }
    BacnetDevicePeer(const BacnetDevicePeer&) = delete;
    BacnetDevicePeer& operator=(const BacnetDevicePeer&) = delete;

    void Start() {
        if (pid_ > 0) return;
        const std::string script = (Dir() / "device.js").string(), port = std::to_string(port_),
                          analog = std::to_string(analog_);
        std::vector<const char*> argv;
        for (const auto& w : launcher_) argv.push_back(w.c_str());
        for (const char* w : {"node", script.c_str(), "--ip", ip_.c_str(), "--port", port.c_str(), "--device", "7049",
                              "--analog", analog.c_str()})
            argv.push_back(w);
        for (const auto& w : extra_) argv.push_back(w.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string Output() const {
        std::ifstream in(out_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t Count(const std::string& text) const {
        const auto out = Output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // Waits until the output holds `text` at least `times` times.
    bool WaitFor(const std::string& text, std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
                 std::size_t times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Count(text) < times) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    int port_, analog_;
    std::string ip_;
    std::vector<std::string> launcher_, extra_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

}  // namespace ranvex::testpeers
