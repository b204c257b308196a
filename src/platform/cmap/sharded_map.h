#pragma once

#include <algorithm>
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
    static_assert(kShards <= 256, "SetIfDifferentEach keeps shard indexes in std::uint8_t");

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
        return setIfDifferentLocked(s, key, value, absent);
    }

    // SetIfDifferent of key(i) and value(i) for every i below n, taking each shard's lock once
    // for all of its keys; changed(i) is called for every pair that changed the stored value,
    // under its shard's lock (it must not call back into this map). Pairs of one key are
    // stored in their order, so the outcome is that of n calls in a row.
    template <class KeyAt, class ValueAt, class Changed>
    void SetIfDifferentEach(std::size_t n, KeyAt&& key, ValueAt&& value, Changed&& changed, const V& absent = V{}) {
        if (n == 0) return;
        // The pairs by shard, each shard's in their order (a counting sort); on the stack
        // for the sizes of one answer.
        constexpr std::size_t kLocal = 256;
        std::array<std::uint32_t, kLocal> localOrder;
        std::array<std::uint8_t, kLocal> localShard;
        std::vector<std::uint32_t> heapOrder;
        std::vector<std::uint8_t> heapShard;
        std::uint32_t* order = localOrder.data();
        std::uint8_t* shardOf = localShard.data();
        if (n > kLocal) {
            heapOrder.resize(n);
            heapShard.resize(n);
            order = heapOrder.data();
            shardOf = heapShard.data();
        }
        std::array<std::uint32_t, kShards + 1> begin{};
        for (std::size_t i = 0; i < n; ++i) {
            shardOf[i] = static_cast<std::uint8_t>(shardIndex(key(i)));
            ++begin[shardOf[i] + 1];
        }
        for (std::size_t s = 0; s < kShards; ++s) begin[s + 1] += begin[s];
        std::array<std::uint32_t, kShards> next;
        std::copy(begin.begin(), begin.end() - 1, next.begin());
        for (std::size_t i = 0; i < n; ++i) order[next[shardOf[i]]++] = static_cast<std::uint32_t>(i);
        for (std::size_t s = 0; s < kShards; ++s) {
            if (begin[s] == begin[s + 1]) continue;
            Shard& shard = shards_[s];
            std::unique_lock lock(shard.mu);
            for (std::uint32_t at = begin[s]; at < begin[s + 1]; ++at) {
                const std::size_t i = order[at];
                if (setIfDifferentLocked(shard, key(i), value(i), absent)) changed(i);
            }
        }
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
    // Not declared noexcept, so that the table keeps each node's hash: a lookup then
    // compares the stored hashes along a bucket's chain instead of hashing every key in it.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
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

    // SetIfDifferent's step, under the shard's unique lock.
    static bool setIfDifferentLocked(Shard& s, std::string_view key, const V& value, const V& absent) {
        auto it = s.items.find(key);
        if (it == s.items.end()) {
            s.items.emplace(std::string(key), value);
            return !(value == absent);
        }
        if (it->second == value) return false;
        it->second = value;
        return true;
    }
    const Shard& shardFor(std::string_view key) const { return shards_[shardIndex(key)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace ranvex::platform::cmap
