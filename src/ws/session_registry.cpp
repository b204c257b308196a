/*
 * Keeps connections by key and session id behind one shared mutex: changes lock it exclusively,
 * while counting and listing share it.
 */
#include "ws/session_registry.h"

#include <mutex>

namespace ranvex::ws {

void SessionRegistry::Add(const std::string& key, const std::string& id, std::shared_ptr<Connection> conn) {
    std::unique_lock lock(mu_);
    byKey_[key].insert_or_assign(id, std::move(conn));
}

void SessionRegistry::Remove(const std::string& key, const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = byKey_.find(key);
    // Leaving may be run by both the close handler and the failed read; the second erase finds
    // nothing. An emptied key stays.
    if (it != byKey_.end()) it->second.erase(id);
}

std::size_t SessionRegistry::Count(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second.size();
}

std::optional<std::vector<std::shared_ptr<Connection>>> SessionRegistry::Sessions(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(it->second.size());
    // Copied pointers keep the connections alive for the sender once the lock is released.
    for (const auto& [id, conn] : it->second) out.push_back(conn);
    return out;
}

}  // namespace ranvex::ws
