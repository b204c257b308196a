/*
 * Spawns a program with its standard output on a pipe and hands that output to the test as whole
 * lines. The constructor starts it, ReadLine gathers bytes in a buffer and cuts lines from it, and
 * WaitFor skips lines through ReadLine until a prefix matches. Output is consumed in order, so
 * waits must follow the order in which the peer prints.
 */
#pragma once

// A peer program started by a test, read line by line from its standard output
// and ended (by its own pid) when the test is done with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ranvex::testpeers {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int fds[2];
        // Both ends close on exec; the copy made by dup2 stays open, so the child holds the pipe
        // only as its standard output. On failure pid_ and out_ stay -1, which Stop and ReadLine
        // treat as no peer.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so the first word must be a path to the program.
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The write end had to be closed here first: while this process held it, the read end
        // would not see end of file after the peer exits.
        out_ = fds[0];
    }
    ~PeerProcess() {
        Stop();
        if (out_ >= 0) ::close(out_);
    }

    // The next line of output, or nothing when none came within limit.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The buffer is searched before the clock is checked, so a line already read is
            // returned even when the limit is zero.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above ends
            // the wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // At end of output a last piece without a newline stays in the buffer and is not
            // returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; returns it.
    std::optional<std::string> WaitFor(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        // One deadline covers all the lines read, so a peer that keeps printing other lines cannot
        // extend the wait.
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = ReadLine(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
    }

    pid_t Pid() const { return pid_; }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child has been reaped and its pid may be reused, so it is forgotten; the destructor
        // can then call Stop again without effect.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace ranvex::testpeers
