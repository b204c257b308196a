#pragma once
// Temporary folders, the sqlite3 CLI and a capturing log core for store tests.

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace ranvex::testing {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/ranvex-storesXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Output of a shell command (stdout only).
inline std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// Rows of a query run by the sqlite3 CLI, as JSON objects.
inline nlohmann::json Cli(const std::string& dbFile, const std::string& sql) {
    std::string out = Shell("sqlite3 -json " + ShellQuote(dbFile) + " " + ShellQuote(sql));
    if (out.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(out);
}

// Captures log entries (message and fields as JSON).
struct LogCapture : core::LogCore {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> entries;  // guarded by mu
    bool Enabled(core::Level) const override { return true; }
    void Write(const core::Entry& e) override {
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        if (e.fields)
            for (const auto& x : *e.fields) f[x.key] = x.value;
        std::lock_guard lock(mu);
        entries.emplace_back(std::string(e.message), f);
    }
    bool Has(const std::string& message) const {
        std::lock_guard lock(mu);
        for (const auto& e : entries)
            if (e.first == message) return true;
        return false;
    }
    std::string All() const {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& e : entries) out += e.first + "\t" + e.second.dump() + "\n";
        return out;
    }
};

struct ScopedLogCapture {
    std::shared_ptr<LogCapture> cap = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> old = core::AppLogger().Core();
    ScopedLogCapture() { core::AppLogger().SetCore(cap); }
    ~ScopedLogCapture() { core::AppLogger().SetCore(old); }
};

}  // namespace ranvex::testing
