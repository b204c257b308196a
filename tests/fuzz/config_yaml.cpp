// The YAML configuration file, decoded into the server record.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "core/viper.h"
#include "tools/plain_log.h"

// Ignores whether decoding succeeds, so only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Being static, it opens the log once per process.
    static const bool quiet = ranvex::tools::OpenPlainLog("/dev/null").has_value();
    (void)quiet;
    ranvex::config::Server server;
    (void)ranvex::core::DecodeConfigText(std::string(reinterpret_cast<const char*>(data), size), server);
    return 0;
}
