/*
 * Looks up compiled statements by SQL text, moving each one used to the front of a list and
 * dropping the one at the back when a new one needs room.
 */
#include "platform/orm/statement_cache.h"

namespace ranvex::platform::orm {

SQLite::Statement* StatementCache::Acquire(SQLite::Database& conn, const std::string& sql) {
    if (capacity_ == 0 || sql.size() > kMaxSqlLength) return nullptr;
    if (auto it = map_.find(sql); it != map_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        SQLite::Statement& st = *it->second->statement;
        (void)st.tryReset();
        st.clearBindings();
        return &st;
    }
    // Compiled before anything is evicted, so a throw leaves the cache as it was.
    auto st = std::make_unique<SQLite::Statement>(conn, sql);
    ++prepared_;
    if (map_.size() >= capacity_) {
        // The map key points into this entry's text, so the map must let go of it first.
        map_.erase(lru_.back().sql);
        lru_.pop_back();
    }
    lru_.push_front(Entry{sql, std::move(st)});
    map_.emplace(lru_.front().sql, lru_.begin());
    return lru_.front().statement.get();
}

void StatementCache::Release(const std::string& sql, bool failed) {
    auto it = map_.find(sql);
    if (it == map_.end()) return;
    if (!failed) {
        (void)it->second->statement->tryReset();
        return;
    }
    auto entry = it->second;
    map_.erase(it);
    lru_.erase(entry);
}

void StatementCache::Clear() {
    map_.clear();
    lru_.clear();
}

}  // namespace ranvex::platform::orm
