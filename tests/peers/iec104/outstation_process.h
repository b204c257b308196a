#pragma once

// The Python test outstation, started by a test on a free loopback port: its
// event lines are read from standard output, commands go to standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ranvex::testpeers {

class Outstation {
public:
    explicit Outstation(const std::string& scenarioJson) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        const std::string script = std::string(RANVEX_TEST_SOURCE_DIR) + "/peers/iec104/outstation.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, scenarioJson};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (auto line = WaitFor("PORT ")) port_ = std::stoi(line->substr(5));
    }
    ~Outstation() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }

    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    void Command(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) < 0) return;
    }

    // Every line read so far, in order.
    std::vector<std::string> Lines() const { return lines_; }

    // Reads until a line starting with prefix arrives (also one read earlier and
    // not yet consumed by a WaitFor); nothing when none came within limit.
    std::optional<std::string> WaitFor(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; cursor_ < lines_.size(); ++cursor_) {
                if (lines_[cursor_].rfind(prefix, 0) == 0) return lines_[cursor_++];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(left)) return std::nullopt;
        }
    }

    // Counts the lines with the prefix among those read within limit (reads on
    // until limit passes).
    std::size_t CountFor(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(left)) break;
        }
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    bool readMore(std::chrono::milliseconds left) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1, port_ = 0;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
};

}  // namespace ranvex::testpeers
