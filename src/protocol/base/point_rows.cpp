#include "protocol/base/point_rows.h"

#include <unordered_map>

namespace ranvex::protocol::base {

namespace {

struct SharedLists {
    std::mutex mu;
    // Per key the lists alive now: usually one, two while the devices of a model refresh
    // one after another.
    std::unordered_map<std::string, std::vector<std::weak_ptr<const PointRows>>> byKey;  // guarded by mu
};

SharedLists& lists() {
    static SharedLists s;
    return s;
}

}  // namespace

SharedPointRows SharePointRows(const std::string& key, PointRows rows) {
    if (key.empty()) return std::make_shared<const PointRows>(std::move(rows));
    auto& s = lists();
    std::lock_guard lock(s.mu);
    auto& alive = s.byKey[key];
    SharedPointRows found;
    std::erase_if(alive, [&](const std::weak_ptr<const PointRows>& w) {
        auto held = w.lock();
        if (!held) return true;
        if (!found && *held == rows) found = std::move(held);
        return false;
    });
    if (found) return found;
    auto made = std::make_shared<const PointRows>(std::move(rows));
    alive.push_back(made);
    return made;
}

std::size_t SharedPointRowsCount(const std::string& key) {
    auto& s = lists();
    std::lock_guard lock(s.mu);
    auto it = s.byKey.find(key);
    if (it == s.byKey.end()) return 0;
    std::size_t n = 0;
    for (const auto& w : it->second) n += !w.expired();
    return n;
}

}  // namespace ranvex::protocol::base
