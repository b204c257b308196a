#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace ranvex::platform::orm {

// Prepared statements of one connection, by SQL text, so that a statement that runs again is
// not compiled again. Belongs to the connection and is used only by the thread holding it; it
// must be destroyed before the connection. The least recently used statement is finalized once
// the cache is full. A schema change is no concern: SQLite compiles a kept statement again by
// itself when the schema it was made for has changed.
class StatementCache {
public:
    explicit StatementCache(std::size_t capacity = 64) : capacity_(capacity) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Texts longer than this (large batch inserts, long IN lists) are prepared for one run only.
    static constexpr std::size_t kMaxSqlLength = 4096;

    // A statement for sql, made and kept on first use; a kept one comes reset and with every
    // binding cleared. Null when sql is not kept: prepare it yourself. Throws as SQLite::Statement does.
    SQLite::Statement* Acquire(SQLite::Database& conn, const std::string& sql);
    // Ends a run of an acquired statement: reset, so that it holds no lock; after a failure it
    // is finalized and dropped.
    void Release(const std::string& sql, bool failed);

    std::size_t Size() const { return map_.size(); }
    // Statements this cache has compiled so far, for tests and figures.
    std::size_t Prepared() const { return prepared_; }
    void Clear();

private:
    struct Entry {
        std::string sql;
        std::unique_ptr<SQLite::Statement> statement;
    };
    const std::size_t capacity_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> map_;  // keys view into lru_
    std::size_t prepared_ = 0;
};

}  // namespace ranvex::platform::orm
