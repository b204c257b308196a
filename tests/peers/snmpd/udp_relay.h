/*
 * Forwards datagrams both ways on a worker thread that the constructor starts and the destructor
 * joins. The manager sends to the port that Port() reports; each datagram is recorded under the
 * mutex, then passed on through a second socket connected to the agent, and answers go back to the
 * latest sender. Requests() copies the record under the same mutex. BindingsPerRequest() works
 * from such a copy: it writes a hex dump, turns it into a capture and counts the names tshark
 * prints for each packet.
 */
#pragma once

// A UDP relay on loopback between a manager and an agent that keeps every
// datagram the manager sent, and can have tshark dissect them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ranvex::testpeers {

class UdpRelay {
public:
    explicit UdpRelay(int agentPort) : agentPort_(agentPort) {
        front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back.
        sockaddr_in a = loopback(0);
        ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Connecting back_ fixes its peer, so run() can use plain send and the kernel filters out
        // datagrams from other addresses.
        sockaddr_in agent = loopback(agentPort);
        ::connect(back_, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        // The poll in run() gives up after 50 ms, so the flag is noticed even without traffic. The
        // join must precede the closes, or the thread could still use the descriptors.
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }

    int Port() const { return port_; }

    std::vector<std::string> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // The number of variable bindings of each request, as tshark's SNMP dissector reads it.
    // The dump and its dissection go to a folder of their own, removed afterwards.
    std::vector<int> BindingsPerRequest() const {
        std::string pattern = (std::filesystem::temp_directory_path() / "ranvex-relay-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so afterwards pattern holds the name of the
        // real folder.
        if (::mkdtemp(pattern.data()) == nullptr) return {};
        const std::filesystem::path dir = pattern;
        struct Cleanup {
            std::filesystem::path dir;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } cleanup{dir};
        const auto dump = dir / "requests.txt", pcap = dir / "requests.pcap", out = dir / "tshark.txt";
        {
            // The inner scope closes the stream, so the dump is flushed before text2pcap reads it.
            std::ofstream f(dump);
            for (const auto& r : Requests()) {
                char line[16];
                for (std::size_t i = 0; i < r.size(); ++i) {
                    // Each row is a hex offset and up to 16 bytes: 18 bytes give rows 000000 and
                    // 000010. An offset back at zero starts a new packet.
                    if (i % 16 == 0) {
                        std::snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                        f << line;
                    }
                    std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(r[i]));
                    f << line;
                }
                f << "\n";
            }
        }
        // text2pcap adds a UDP header with the agent's port as destination, and -d makes tshark
        // read that port as SNMP. All names of a packet land on one line, separated by spaces.
        const std::string cmd = "text2pcap -q -u 40000," + std::to_string(agentPort_) + " " + dump.string() + " " +
                                pcap.string() + " && tshark -r " + pcap.string() + " -d udp.port==" +
                                std::to_string(agentPort_) + ",snmp -T fields -E occurrence=a -E aggregator=/s -e snmp.name > " +
                                out.string() + " 2>/dev/null";
        std::vector<int> counts;
        if (std::system(cmd.c_str()) != 0) return counts;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            // Two spaces mean three names; an empty line is a packet without any and counts 0.
            int n = line.empty() ? 0 : 1;
            for (char c : line) n += c == ' ';
            counts.push_back(n);
        }
        return counts;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void run() {
        sockaddr_in client{};
        bool haveClient = false;
        // Larger than any UDP payload, so no datagram is cut short.
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof client;
                ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
                if (n > 0) {
                    haveClient = true;
                    {
                        // Recorded before it is forwarded, so a request is already listed when its
                        // answer arrives.
                        std::lock_guard lock(mu_);
                        requests_.emplace_back(buf.data(), static_cast<std::size_t>(n));
                    }
                    ::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0 && haveClient)
                    ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                             sizeof client);
            }
        }
    }

    int agentPort_, port_ = 0;
    int front_ = -1, back_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace ranvex::testpeers
