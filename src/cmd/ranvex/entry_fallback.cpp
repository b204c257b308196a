// Stand-in service program used until the real start-up is linked in: reads the
// configuration and builds the logger, then idles.
#include <thread>

#include "cmd/ranvex/program.h"
#include "core/logger.h"
#include "core/viper.h"
#include "core/zap.h"

namespace ranvex::cmd {

__attribute__((weak)) Result<void> Program::Start() {
    std::thread([] {
        core::Viper();
        core::Zap("ranvex.log");
        core::AppLogger().Info("Server Start Awaiting Signal");
    }).detach();
    return {};
}

__attribute__((weak)) Result<void> Program::Stop() { return {}; }

}  // namespace ranvex::cmd
