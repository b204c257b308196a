#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ws/ws_connection.h"

namespace ranvex::ws {

// The live sessions of one channel: key (a device code, or one key for a channel without
// devices) to session id to connection.
class SessionRegistry {
public:
    void Add(const std::string& key, const std::string& id, std::shared_ptr<Connection> conn);
    void Remove(const std::string& key, const std::string& id);
    std::size_t Count(const std::string& key) const;
    // The connections of a key, taken out of the lock; none when the key never had a
    // session (a key whose sessions all left gives an empty list).
    std::optional<std::vector<std::shared_ptr<Connection>>> Sessions(const std::string& key) const;

private:
    using ConnMap = std::map<std::string, std::shared_ptr<Connection>, std::less<>>;
    mutable std::shared_mutex mu_;
    std::map<std::string, ConnMap, std::less<>> byKey_;  // guarded by mu_
};

}  // namespace ranvex::ws
