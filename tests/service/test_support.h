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
#include "support/log_capture.h"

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

}  // namespace ranvex::testing
