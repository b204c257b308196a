#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/base/entities.h"

namespace ranvex::protocol::base {

// The point rows of a running device. Immutable once published: a refresh publishes a
// new list as a whole, and a reader keeps the list it took for as long as it needs it.
using PointRows = std::vector<Point>;
using SharedPointRows = std::shared_ptr<const PointRows>;

// The one live list equal to `rows` among the lists shared under `key` (a model code),
// or `rows` itself, made the shared list of its key. Devices of one model so hold one
// copy of the model's rows between them; a list that differs (a refresh that brought
// new rows, value-change settings written into them) becomes a further shared list,
// and a list that no device holds any longer is dropped. An empty key shares nothing.
SharedPointRows SharePointRows(const std::string& key, PointRows rows);

// The number of live shared lists under a key.
std::size_t SharedPointRowsCount(const std::string& key);

// Something built from point rows alone (a driver's read plan), shared by the devices
// that hold the same rows and build it alike (`variant` tells apart plans built from
// the same rows in different ways). A plan lives while a device holds it.
template <class Plan>
class RowsPlanCache {
public:
    std::shared_ptr<const Plan> Get(const SharedPointRows& rows, std::uint64_t variant,
                                    const std::function<Plan(const PointRows&)>& build) {
        const Key key{rows.get(), variant};
        {
            std::lock_guard lock(mu_);
            if (auto found = findLocked(key, rows)) return found;
        }
        auto made = std::make_shared<const Plan>(build(*rows));
        std::lock_guard lock(mu_);
        // Another device may have built the same plan meanwhile: keep the first one.
        if (auto found = findLocked(key, rows)) return found;
        entries_.insert_or_assign(key, Entry{rows, made});
        if (entries_.size() >= pruneAt_) {
            std::erase_if(entries_, [](const auto& e) { return e.second.Built.expired(); });
            pruneAt_ = std::max<std::size_t>(kMinPrune, 2 * entries_.size());
        }
        return made;
    }

    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

private:
    using Key = std::pair<const PointRows*, std::uint64_t>;
    struct Entry {
        // Holding the rows' control block keeps their address from being reused while
        // the entry exists; the owner test below covers rows not made by make_shared.
        std::weak_ptr<const PointRows> Rows;
        std::weak_ptr<const Plan> Built;
    };
    static constexpr std::size_t kMinPrune = 64;

    std::shared_ptr<const Plan> findLocked(const Key& key, const SharedPointRows& rows) const {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        const auto& held = it->second.Rows;
        if (held.owner_before(rows) || rows.owner_before(held)) return nullptr;
        return it->second.Built.lock();
    }

    mutable std::mutex mu_;
    std::map<Key, Entry> entries_;  // guarded by mu_
    std::size_t pruneAt_ = kMinPrune;  // guarded by mu_
};

}  // namespace ranvex::protocol::base
