#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ranvex::platform::cmap {

// A map from text keys to values, split into shards so that readers and writers of
// different keys rarely meet on one lock. Every call locks exactly one shard, except
// Count, Items and Clear, which visit the shards one after another (not a global snapshot).
template <class V>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 32;

    std::optional<V> Get(std::string_view key) const {
        const Shard& s = shardFor(key);
        std::shared_lock lock(s.mu);
        auto it = s.items.find(key);
        if (it == s.items.end()) return std::nullopt;
        return it->second;
    }

    void Set(std::string key, V value) {
        Shard& s = shardFor(key);
        std::unique_lock lock(s.mu);
        s.items.insert_or_assign(std::move(key), std::move(value));
    }

    // Stores value unless key already holds an equal one; true when the stored value changed
    // (a missing entry counts as `absent`). One lock, and no copy when nothing changes.
    bool SetIfDifferent(std::string_view key, const V& value, const V& absent = V{}) {
        Shard& s = shardFor(key);
        std::unique_lock lock(s.mu);
        auto it = s.items.find(key);
        if (it == s.items.end()) {
            s.items.emplace(std::string(key), value);
            return !(value == absent);
        }
        if (it->second == value) return false;
        it->second = value;
        return true;
    }

    // Stores value only when key is absent; true when it was stored.
    bool SetIfAbsent(std::string key, V value) {
        Shard& s = shardFor(key);
        std::unique_lock lock(s.mu);
        return s.items.try_emplace(std::move(key), std::move(value)).second;
    }

    bool Has(std::string_view key) const {
        const Shard& s = shardFor(key);
        std::shared_lock lock(s.mu);
        return s.items.find(key) != s.items.end();
    }

    void Remove(std::string_view key) {
        Shard& s = shardFor(key);
        std::unique_lock lock(s.mu);
        auto it = s.items.find(key);
        if (it != s.items.end()) s.items.erase(it);
    }

    // Removes the entry only when pred holds for its current value; true when removed.
    // pred runs under the shard's lock and must not call back into this map.
    bool RemoveIf(std::string_view key, const std::function<bool(const V&)>& pred) {
        Shard& s = shardFor(key);
        std::unique_lock lock(s.mu);
        auto it = s.items.find(key);
        if (it == s.items.end() || !pred(it->second)) return false;
        s.items.erase(it);
        return true;
    }

    std::size_t Count() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            n += s.items.size();
        }
        return n;
    }

    std::vector<std::pair<std::string, V>> Items() const {
        std::vector<std::pair<std::string, V>> out;
        for (const Shard& s : shards_) {
            std::shared_lock lock(s.mu);
            out.insert(out.end(), s.items.begin(), s.items.end());
        }
        return out;
    }

    void Clear() {
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mu);
            s.items.clear();
        }
    }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const noexcept {
            return std::hash<std::string_view>{}(k);
        }
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, V, KeyHash, std::equal_to<>> items;  // guarded by mu
    };

    // FNV-1a picks the shard, independent of the table's own hash so that keys
    // landing in one shard still spread over that shard's buckets.
    static std::size_t shardIndex(std::string_view key) noexcept {
        std::uint32_t h = 2166136261u;
        for (unsigned char c : key) {
            h ^= c;
            h *= 16777619u;
        }
        return h % kShards;
    }
    Shard& shardFor(std::string_view key) { return shards_[shardIndex(key)]; }
    const Shard& shardFor(std::string_view key) const { return shards_[shardIndex(key)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace ranvex::platform::cmap
