/*
 * Spawns a program, gathers its standard output and standard error through two pipes, and reports
 * how it ended; small file helpers for tests come with it. A caller can take the map from
 * EnvironmentWithout, adjust it and pass it to RunChild, which drains both pipes until end of file
 * or the deadline and then reaps the child. ReadFile, WriteFile and TempDir stand apart from that
 * path and share no state with it.
 */
#pragma once

// Runs a program as a child process with a chosen environment and collects its
// output and exit status.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ranvex::testing {

// A failure to create the pipes or to spawn leaves exit_status at -1 and signal at 0; a failed
// spawn also puts its reason in err.
struct ChildResult {
    int exit_status = -1;  // -1: ended by a signal or killed at the deadline
    int signal = 0;
    std::string out;
    std::string err;
};

// The test process's environment minus the given names.
inline std::map<std::string, std::string> EnvironmentWithout(const std::vector<std::string>& drop) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // The first '=' splits, so A=b=c gives the name A and the value b=c.
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& d : drop) env.erase(d);
    return env;
}

inline ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            std::chrono::seconds deadline = std::chrono::seconds(60)) {
    ChildResult res;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers go into envs, so it must be complete first: a later push_back could move the
    // strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds the write ends, read cannot report end of file and the loop below
    // would run to the deadline.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        res.err = std::string("spawn: ") + std::strerror(rc);
        return res;
    }
    auto until = std::chrono::steady_clock::now() + deadline;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout leaves revents at 0, so both pipes are skipped and the next pass meets the
        // deadline check. An interrupted poll is retried with the time then left.
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can be read on alone.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline keeps -1, even if it had just exited by itself.
    if (!killed && WIFEXITED(status)) res.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
}

// A missing file gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh folder below /tmp, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/ranvex-test-XXXXXX";
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ranvex::testing
