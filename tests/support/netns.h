#pragma once

// Test hosts on a veth pair: this test's side in the namespace the test binary
// runs in (ranvex_test NETNS, tests/e2e/in_netns.sh), the other side in a
// namespace of its own, held by a sleeping process, where peers are started
// through nsenter. Both sides' namespaces go when the test does.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer.h"
#include "support/wait_for.h"

extern char** environ;

namespace ranvex::testsupport {

// True inside the namespace in_netns.sh made for this test binary: only there
// may a test add interfaces.
inline bool InTestNetns() {
    const char* v = std::getenv("RANVEX_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// Runs a shell command line; true when it exits with 0.
inline bool Shell(const std::string& command) {
    pid_t pid = -1;
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PeerNetns {
public:
    // `n` (1..250) keeps the pairs of one test apart: interfaces rvx<n>a here and
    // rvx<n>b there, addresses 10.77.<n>.1/24 here and 10.77.<n>.2/24 there (with
    // 10.77.<n>.3/24 as a second host there).
    explicit PeerNetns(int n = 1)
        : here_("rvx" + std::to_string(n) + "a"), there_("rvx" + std::to_string(n) + "b"),
          hereIp_("10.77." + std::to_string(n) + ".1"), thereIp_("10.77." + std::to_string(n) + ".2"),
          secondIp_("10.77." + std::to_string(n) + ".3") {
        const char* argv[] = {"unshare", "-n", "sleep", "100000", nullptr};
        if (posix_spawnp(&holder_, "unshare", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            holder_ = -1;
            return;
        }
        // The holder has its namespace once its link differs from ours.
        namespace fs = std::filesystem;
        const auto mine = fs::read_symlink("/proc/self/ns/net");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::error_code ec;
            auto theirs = fs::read_symlink("/proc/" + std::to_string(holder_) + "/ns/net", ec);
            if (!ec && theirs != mine) break;
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string pid = std::to_string(holder_);
        ready_ = Shell("ip link add " + here_ + " type veth peer name " + there_ + " netns " + pid + " && ip addr add " +
                       hereIp_ + "/24 dev " + here_ + " && ip link set " + here_ + " up") &&
                 Shell("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add " + thereIp_ + "/24 dev " +
                       there_ + " && ip addr add " + secondIp_ + "/24 dev " + there_ + " && ip link set " + there_ + " up'");
        // Until the kernel has brought both ends up (later on a loaded machine), a
        // datagram sent is dropped, and a broadcast is never sent again.
        ready_ = ready_ && ranvex::testing::WaitFor([&] {
            return Shell("ip link show dev " + here_ + " | grep -q 'state UP'") &&
                   Shell("nsenter -t " + pid + " -n ip link show dev " + there_ + " | grep -q 'state UP'");
        }, std::chrono::seconds(60), std::chrono::milliseconds(10));
    }
    ~PeerNetns() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        Shell("ip link del " + here_ + " 2>/dev/null");
    }
    PeerNetns(const PeerNetns&) = delete;
    PeerNetns& operator=(const PeerNetns&) = delete;

    bool Ready() const { return ready_; }
    const std::string& HereInterface() const { return here_; }
    const std::string& HereIp() const { return hereIp_; }
    const std::string& ThereIp() const { return thereIp_; }
    const std::string& SecondIp() const { return secondIp_; }
    // The other namespace, for setns.
    std::string NetnsPath() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }
    // The words that run a program in the other namespace.
    std::vector<std::string> Enter() const { return {"nsenter", "-t", std::to_string(holder_), "-n", "--"}; }

private:
    std::string here_, there_, hereIp_, thereIp_, secondIp_;
    pid_t holder_ = -1;
    bool ready_ = false;
};

}  // namespace ranvex::testsupport

// Ends the test when it runs outside a namespace made for it: skipped with the
// reason, or failed under CI=true, where the namespace must be there.
#define RANVEX_REQUIRE_TEST_NETNS()                                   \
    RANVEX_REQUIRE_PEER(::ranvex::testsupport::InTestNetns())         \
        << "no network namespace could be made for this test (unshare -n / -rn refused)"
