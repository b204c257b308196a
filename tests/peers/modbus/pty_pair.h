/*
 * Runs socat to join two pseudo-terminals, reachable as links a and b in a fresh temporary folder.
 * The constructor waits for both links, the test opens the two paths, and Stop or the destructor
 * ends socat. A failed start is not thrown, so Ready has to be checked first.
 */
#pragma once

// A pair of linked pseudo-terminals made by socat, standing in for a serial cable.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ranvex::testpeers {

class PtyPair {
public:
    PtyPair() {
        // mkdtemp writes the chosen name into this array, so it must be writable.
        char tmpl[] = "/tmp/ranvex-pty-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        a_ = dir_ + "/a";
        b_ = dir_ + "/b";
        // Raw mode without echo passes bytes through unchanged; the link gives the terminal, whose
        // own name is not known beforehand, a fixed path.
        std::string sa = "pty,raw,echo=0,link=" + a_;
        std::string sb = "pty,raw,echo=0,link=" + b_;
        std::vector<char*> argv = {const_cast<char*>("socat"), const_cast<char*>(sa.c_str()),
                                   const_cast<char*>(sb.c_str()), nullptr};
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The links appear some time after the spawn, so they are polled for up to 10 seconds.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(a_) && std::filesystem::exists(b_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PtyPair() { Stop(); std::filesystem::remove_all(dir_); }

    // exists follows the link, so a link whose terminal is gone counts as missing.
    bool Ready() const { return pid_ > 0 && std::filesystem::exists(a_) && std::filesystem::exists(b_); }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }

    // Ends socat, as when the cable or adapter goes away.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string dir_, a_, b_;
    pid_t pid_ = -1;
};

}  // namespace ranvex::testpeers
