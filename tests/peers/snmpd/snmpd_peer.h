/*
 * Runs a private snmpd for a test and ends it afterwards. The constructor picks a random port, and
 * Start writes the configuration, spawns the agent and polls until it accepts TCP; when that
 * fails, Stop clears up and another port is tried. Port, process id and temporary folder are
 * shared by these steps, so Stop can be followed by Start to bring the agent back on the same port
 * with its saved state. Tests take communities, object roots and users from the constants and
 * Users, the same values the configuration is written from.
 */
#pragma once

// Debian's snmpd as the agent of a test: its own configuration and state in a
// temporary folder, UDP and TCP on one free loopback port, ended by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ranvex::testpeers {

// One v3 user of the agent: name, auth and priv protocol words as snmpd writes
// them ("" for none), passphrases.
struct SnmpUser {
    // An empty auth or priv also decides the access level written for the user.
    std::string name, auth, authPass, priv, privPass;
};

class SnmpdPeer {
public:
    static constexpr const char* kReadCommunity = "ranvex-read";
    static constexpr const char* kWriteCommunity = "ranvex-write";
    // override -rw integers at .1.3.6.1.4.1.424242.1.N (N = 1..100, value N) and
    // the pass_persist rows at .1.3.6.1.4.1.424242.2.N.
    static constexpr const char* kIntegers = ".1.3.6.1.4.1.424242.1";
    static constexpr const char* kTyped = ".1.3.6.1.4.1.424242.2";

    static std::vector<SnmpUser> Users() {
        return {
            {"u-md5-des", "MD5", "md5-auth-pass", "DES", "md5-priv-pass"},
            {"u-sha-aes", "SHA", "sha-auth-pass", "AES", "sha-priv-pass"},
            {"u-sha224-aes192", "SHA-224", "sha224-auth-pass", "AES-192", "sha224-priv-pass"},
            {"u-sha256-aes256c", "SHA-256", "sha256-auth-pass", "AES-256-C", "sha256-priv-pass"},
            {"u-sha384-aes192c", "SHA-384", "sha384-auth-pass", "AES-192-C", "sha384-priv-pass"},
            {"u-sha512-aes256", "SHA-512", "sha512-auth-pass", "AES-256", "sha512-priv-pass"},
            {"u-md5-aes256c", "MD5", "md5x-auth-pass", "AES-256-C", "md5x-priv-pass"},
            {"u-sha-noauth", "SHA", "shana-auth-pass", "", ""},
            {"u-none", "", "", "", ""},
        };
    }

    SnmpdPeer() {
        dir_ = std::filesystem::temp_directory_path() /
               ("ranvex-snmpd-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_ / "state");
        std::mt19937 rng(std::random_device{}());
        // A start can still fail after the port check, as another process may take the port in
        // between, so up to 20 ports are tried.
        for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
            // Gives 20000 to 59999: a remainder of 0 gives the lowest and 39999 the highest.
            port_ = static_cast<int>(20000 + rng() % 40000);
            if (!portFree(port_)) continue;
            // Start may leave a live but unresponsive agent behind; Stop ends it and resets pid_,
            // without which the loop would end as if it had succeeded.
            if (!Start()) Stop();
        }
    }
    ~SnmpdPeer() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The constructor reports running out of attempts only through this, so check it before using
    // the port.
    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    std::string Log() const {
        std::ifstream in(dir_ / "snmpd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Starts the agent on the chosen port and waits until it takes TCP connections.
    bool Start() {
        // Call this only while pid_ is -1: the spawn overwrites it, and an agent still running
        // could no longer be stopped.
        writeConfig();
        const std::string conf = (dir_ / "snmpd.conf").string(), log = (dir_ / "snmpd.log").string(),
                          pidFile = (dir_ / "snmpd.pid").string();
        // -f keeps snmpd in the foreground, so the spawned pid stays that of the agent. -C with -c
        // limits it to this configuration file, and the leading minus after -I turns the listed
        // modules off.
        std::vector<std::string> argv = {"/usr/sbin/snmpd", "-f", "-C", "-c", conf, "-Lf", log, "-p", pidFile,
                                         "-I", "-smux,mteTrigger,mteTriggerConf,ifTable,ipAddressTable"};
        // This replaces the test's environment instead of adding to it, and keeps the agent's
        // persistent state in the temporary folder.
        std::vector<std::string> envs = {"SNMP_PERSISTENT_DIR=" + (dir_ / "state").string(), "MIBS=", "MIBDIRS=/nonexistent",
                                         "PATH=/usr/bin:/bin"};
        std::vector<char*> args, envp;
        // The pointers refer into argv and envs, so neither may change or go away before the
        // spawn.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG returns 0 while the agent runs. Its pid means it has exited, for instance
            // because the port was taken, and has now been reaped, so pid_ is cleared to keep Stop
            // from signalling it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            // TCP stands in for both transports, since UDP has no handshake that would show a
            // listener.
            if (tcpAccepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After 30 seconds the agent is still alive and pid_ still set; the caller has to call
        // Stop.
        return false;
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    static bool portFree(int port) {
        // The agent uses one number for UDP and TCP, and a port free for one may be taken for the
        // other.
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = ::socket(AF_INET, type, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Binding is the test itself; closing the socket afterwards leaves the port for the
            // agent. A failed socket call makes bind fail too, so the port counts as taken.
            const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ok) return false;
        }
        return true;
    }

    static bool tcpAccepts(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback a port without a listener refuses at once, so polling with this does not
        // stall.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    void writeConfig() {
        // Opening truncates the file, so a restart does not add the users twice; it is flushed and
        // closed on return, before the agent is spawned.
        std::ofstream c(dir_ / "snmpd.conf");
        const std::string p = std::to_string(port_);
        c << "agentaddress udp:127.0.0.1:" << p << ",tcp:127.0.0.1:" << p << "\n";
        c << "rocommunity " << kReadCommunity << " 127.0.0.1\n";
        // The write community sees only the test subtree, so a read with it is told apart.
        c << "rwcommunity " << kWriteCommunity << " 127.0.0.1 .1.3.6.1.4.1.424242\n";
        for (const auto& u : Users()) {
            c << "createUser " << u.name;
            if (!u.auth.empty()) c << " " << u.auth << " " << u.authPass;
            if (!u.priv.empty()) c << " " << u.priv << " " << u.privPass;
            c << "\n";
            // The level follows from what the user has: u-sha-aes gets priv, u-sha-noauth has only
            // auth and gets auth, and u-none gets noauth.
            c << "rwuser " << u.name << " " << (u.priv.empty() ? (u.auth.empty() ? "noauth" : "auth") : "priv") << "\n";
        }
        // For i = 7 this writes "override -rw .1.3.6.1.4.1.424242.1.7 integer 7", so a test can
        // work out the starting value from the index.
        for (int i = 1; i <= 100; ++i) c << "override -rw " << kIntegers << "." << i << " integer " << i << "\n";
        c << "pass_persist " << kTyped << " /usr/bin/python3 " << RANVEX_TEST_SOURCE_DIR
          << "/peers/snmpd/pass_persist.py\n";
    }

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace ranvex::testpeers
