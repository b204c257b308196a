#pragma once

// Test client: plain sockets with the network library's HTTP parser, and a WebSocket client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ranvex::testing {

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed without (a complete) answer
    bool got_continue = false;

    std::optional<std::string> Header(std::string_view name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool expect_continue = false;  // send the head with Expect: 100-continue, the body only after 100
};

// One request on a new connection to 127.0.0.1:port.
HttpAnswer Fetch(uint16_t port, const HttpCall& call);
HttpAnswer Get(uint16_t port, const std::string& target);
// Sends bytes as they are and reads one answer.
HttpAnswer SendRaw(uint16_t port, const std::string& bytes);

// Multipart body for the given parts: {name, filename or "", data}.
struct FormPart {
    std::string name;
    std::string filename;
    std::string data;
};
std::string MultipartBody(const std::string& boundary, const std::vector<FormPart>& parts);

class WsClient {
public:
    WsClient();
    ~WsClient();
    // Handshake with ws://127.0.0.1:port/target; false on failure (status in last_status()).
    bool Connect(uint16_t port, const std::string& target);
    bool Send(const std::string& text);
    std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void CloseFrame();  // sends a close frame
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t FreePort();

}  // namespace ranvex::testing
