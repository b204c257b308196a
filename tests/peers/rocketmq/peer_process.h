#pragma once

// Starts peer.py (a name server and brokers) for one test and reads what it recorded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "support/wait_for.h"

namespace ranvex::testing {

class RocketMqPeer {
public:
    // config: the peer's configuration; returns false when it does not come up. Without a
    // "record" of its own (such as /dev/null, for a long run) the frames go to the file that
    // Frames reads.
    bool Start(nlohmann::json config) {
        static int seq = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("rocketmq_peer_" + std::to_string(getpid()) + "_" + std::to_string(seq++));
        std::filesystem::create_directories(dir_);
        record_ = dir_ / "frames.jsonl";
        if (!config.contains("record")) config["record"] = record_.string();
        std::ofstream(dir_ / "config.json") << config.dump();
        std::ofstream(record_).close();

        const std::string script = std::string(RANVEX_TEST_SOURCE_DIR) + "/peers/rocketmq/peer.py";
        const std::string cfg = (dir_ / "config.json").string();
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {  // only async-signal-safe calls until exec
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        auto j = nlohmann::json::parse(readLine(std::chrono::seconds(20)), nullptr, false);
        if (j.is_discarded()) return false;
        for (int port : j["nameServers"]) nameServers_.push_back("127.0.0.1:" + std::to_string(port));
        for (auto& [name, port] : j["brokers"].items()) brokers_[name] = "127.0.0.1:" + std::to_string(port.get<int>());
        return true;
    }

    ~RocketMqPeer() {
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
        if (pid_ > 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    const std::vector<std::string>& NameServers() const { return nameServers_; }
    std::string NameServerList() const {
        std::string s;
        for (const auto& ns : nameServers_) s += (s.empty() ? "" : ",") + ns;
        return s;
    }
    const std::string& Broker(const std::string& name) { return brokers_[name]; }

    // Every frame received so far, in arrival order.
    std::vector<nlohmann::json> Frames() const {
        std::vector<nlohmann::json> out;
        std::ifstream f(record_);
        std::string line;
        while (std::getline(f, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }

    // Frames of one request code, optionally received by one server.
    std::vector<nlohmann::json> FramesWithCode(int code, const std::string& server = "") const {
        std::vector<nlohmann::json> out;
        for (auto& f : Frames()) {
            if (f.value("code", -1) == code && (server.empty() || f.value("server", "") == server)) out.push_back(f);
        }
        return out;
    }

    // Every message the brokers received, alone or in a batch, in arrival order, optionally
    // of one broker: "topic", "queueId", "body", "properties" (an object), "batch", "index".
    std::vector<nlohmann::json> Messages(const std::string& server = "") const {
        std::vector<nlohmann::json> out;
        for (auto& f : Frames()) {
            if (f.value("message", false) && (server.empty() || f.value("server", "") == server)) out.push_back(f);
        }
        return out;
    }

    // How many connections a server has accepted, and how many of them have ended (each after
    // every frame it carried was recorded).
    int Connections(const std::string& server) const { return countOf("connected", server); }
    int Ended(const std::string& server) const { return countOf("closed", server); }

    // How many messages the brokers received more than once: copies by unique key (property
    // UNIQ_KEY), and by body.
    struct Copies {
        int byKey = 0;
        int byBody = 0;
    };
    Copies CopiesOf(const std::vector<nlohmann::json>& messages) const {
        std::map<std::string, int> keys, bodies;
        Copies out;
        for (const auto& m : messages) {
            out.byKey += keys[m["properties"].value("UNIQ_KEY", "")]++ > 0;
            out.byBody += bodies[m.value("body", "")]++ > 0;
        }
        return out;
    }
    Copies CopiesOf() const { return CopiesOf(Messages()); }

    // Sends one command line ("mode NAME ok|error|silent", "delay NAME MS") and waits for
    // the peer to confirm it; false when it did not.
    bool Command(const std::string& line) {
        std::string text = line + "\n";
        if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return readLine(std::chrono::seconds(10)).rfind("OK ", 0) == 0;
    }

    // Sends one command line and returns what follows "OK " in the peer's answer; empty when
    // it did not confirm ("msgid ID" answers with the key decoded, as JSON).
    std::string Ask(const std::string& line) {
        std::string text = line + "\n";
        if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        std::string reply = readLine(std::chrono::seconds(10));
        return reply.rfind("OK ", 0) == 0 ? reply.substr(3) : std::string();
    }

    bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return ranvex::testing::WaitFor(cond, timeout, std::chrono::milliseconds(10));
    }

private:
    int countOf(const char* event, const std::string& server) const {
        int n = 0;
        for (auto& f : Frames()) n += f.value(event, false) && f.value("server", "") == server;
        return n;
    }

    // One line of the peer's output, without its end; empty when none came in time.
    std::string readLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[512];
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) return {};
            pending_.append(buf, static_cast<size_t>(n));
        }
        auto end = pending_.find('\n');
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

    std::filesystem::path dir_;
    std::filesystem::path record_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;  // output read past the last line taken
    std::vector<std::string> nameServers_;
    std::map<std::string, std::string> brokers_;
};

}  // namespace ranvex::testing
