#include "core/app_config.h"

#include <mutex>

namespace ranvex::core {
namespace {

// The record is swapped whole; the lock is held only to copy or replace the pointer.
struct Slot {
    std::mutex mu;
    std::shared_ptr<const config::Server> config = std::make_shared<const config::Server>();  // guarded by mu
};

Slot& slot() {
    static auto* s = new Slot();  // never destroyed: threads may read it during exit
    return *s;
}

}  // namespace

std::shared_ptr<const config::Server> AppConfig() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    return s.config;
}

void SetAppConfig(std::shared_ptr<const config::Server> config) {
    if (!config) config = std::make_shared<const config::Server>();
    auto& s = slot();
    std::shared_ptr<const config::Server> old;
    {
        std::lock_guard lock(s.mu);
        old = std::exchange(s.config, std::move(config));
    }
    // `old` is released outside the lock.
}

}  // namespace ranvex::core
