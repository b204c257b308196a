#pragma once

// The test broker (tests/peers/rocketmq/peer.py: a name server and brokers) as a child
// process of a benchmark, switched by lines on its input.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class BrokerProcess {
public:
    // config: the peer's configuration without "record"; with `record` the frames received
    // are kept in RecordPath(). Error() is empty once the peer is up.
    explicit BrokerProcess(nlohmann::json config, bool record = false) {
        static int seq = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("rocketmq_bench_" + std::to_string(getpid()) + "_" + std::to_string(seq++));
        std::filesystem::create_directories(dir_);
        record_ = record ? (dir_ / "frames.jsonl").string() : "/dev/null";
        config["record"] = record_;
        const auto cfg = (dir_ / "config.json").string();
        std::ofstream(cfg) << config.dump();
        const std::string script = std::string(RANVEX_PEER_DIR) + "/rocketmq/peer.py";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            error_ = "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        auto ports = nlohmann::json::parse(readLine(), nullptr, false);
        if (ports.is_discarded()) {
            error_ = "broker did not start";
            return;
        }
        for (int port : ports["nameServers"]) nameServers_.push_back("127.0.0.1:" + std::to_string(port));
    }

    ~BrokerProcess() {
        if (in_ >= 0) close(in_);  // the peer serves until its input closes
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    const std::string& Error() const { return error_; }
    const std::vector<std::string>& NameServers() const { return nameServers_; }
    std::string NameServerList() const {
        std::string s;
        for (const auto& ns : nameServers_) s += (s.empty() ? "" : ",") + ns;
        return s;
    }
    // One JSON line per frame received, in arrival order; removed with the process.
    const std::string& RecordPath() const { return record_; }

    // "mode NAME ok|error|silent" or "delay NAME MS"; true once the peer confirmed it.
    bool Command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return readLine().rfind("OK ", 0) == 0;
    }

private:
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pending_.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            pending_.append(buf, static_cast<size_t>(n));
        }
        const auto end = pending_.find('\n');
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

    std::filesystem::path dir_;
    std::string record_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
    std::string error_;
    std::vector<std::string> nameServers_;
};
