#include "core/app_config.h"

#include <atomic>

namespace ranvex::core {
namespace {

std::atomic<std::shared_ptr<const config::Server>>& slot() {
    // Never destroyed: threads may read it during exit.
    static auto* s = new std::atomic<std::shared_ptr<const config::Server>>(std::make_shared<const config::Server>());
    return *s;
}

}  // namespace

std::shared_ptr<const config::Server> AppConfig() { return slot().load(); }

void SetAppConfig(std::shared_ptr<const config::Server> config) {
    if (!config) config = std::make_shared<const config::Server>();
    slot().store(std::move(config));
}

}  // namespace ranvex::core
