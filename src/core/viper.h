#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/error/error.h"

namespace YAML {
class Node;
}

namespace ranvex::core {

// The command-line arguments after the program name, and the program name, as
// the configuration option parser sees them. Set once by the process entry.
void SetCommandLine(int argc, char** argv);

// Outcome of reading the option "c" from the arguments after the program name.
struct ConfigOption {
    std::string path;     // the option's value; empty when not given
    int exit_status = -1; // >= 0: write `message` to standard error and end with this status
    std::string message;
};
ConfigOption ParseConfigOption(std::span<const std::string> args, const std::string& program);

// Picks the file: option "c", then $GVA_CONFIG, then config.yaml in the program
// root, writing the notice of the rule used to the plain log.
std::string FindConfigPath(const ConfigOption& option);

// Decodes a parsed YAML document into `into`, matching keys without regard to
// case and converting texts to numbers and truth values where possible. Keys that
// are absent leave their fields; fields that fail are reported and left as well.
Result<void> DecodeConfig(const YAML::Node& root, config::Server& into);
// Parses the text and decodes it; a text that is not YAML is an Invalid error
// and leaves `into` alone.
Result<void> DecodeConfigText(const std::string& text, config::Server& into);

// The configuration file, read, decoded into AppConfig() and watched: every time
// the file is written or replaced it is decoded again, starting from a copy of the
// current record, and the new record is published whole.
class ConfigReader {
public:
    // Reads and decodes the file and starts the watcher. Fails when the file
    // cannot be read or parsed; decoding errors only go to the plain log.
    static Result<std::unique_ptr<ConfigReader>> Open(const std::string& path);
    ~ConfigReader();
    ConfigReader(const ConfigReader&) = delete;
    ConfigReader& operator=(const ConfigReader&) = delete;

    const std::string& path() const { return path_; }
    // Number of re-decodings the watcher has published (for waiting in tests).
    uint64_t reloads() const { return reloads_.load(); }

private:
    explicit ConfigReader(std::string path) : path_(std::move(path)) {}
    Result<void> startWatch();
    void watchLoop();
    void reload();

    const std::string path_;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;  // eventfd that ends the watcher
    std::atomic<uint64_t> reloads_{0};
    std::thread watcher_;  // joined by the destructor
};

// Finds, reads, decodes and watches the process's configuration file. A file
// that cannot be read ends the process (plain fatal line, status 1); an unknown
// option prints the usage and ends it with status 2. The file is watched until the
// caller lets go of the reader.
std::unique_ptr<ConfigReader> Viper();

}  // namespace ranvex::core
