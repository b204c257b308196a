/*
 * Turns row structs into SQL and back by walking a table's column descriptors, and runs caller
 * functions on pooled connections. The row methods build text and binds, and Run executes them;
 * First goes through Find, Insert through InsertBatch, and UpdateRow through Update. Column lists,
 * bound values and result columns rely on one shared order: the descriptor order with unstored
 * columns left out. Read, ReadTx and Write lease a connection, build a Session on it and turn
 * standard exceptions into error values, so the Session is valid only during the call.
 */
#pragma once
// Template bodies of database.h.

#include <sqlite3.h>

namespace ranvex::platform::orm {

template <class T>
std::string Session::columnList(const Table<T>& table) {
    std::string out;
    for (const auto& c : table.info.columns) {
        if (!c.Stored()) continue;
        if (!out.empty()) out += ',';
        out += Quote(c.name);
    }
    return out;
}

// The two indexes differ on purpose: i walks columns and members together, while col counts only
// stored columns. With A, an unstored B, and C, the value of C is result column 1 but member 2.
template <class T>
void Session::readRow(const Table<T>& table, SQLite::Statement& st, T& row) {
    int col = 0;
    for (size_t i = 0; i < table.info.columns.size(); ++i) {
        const auto& c = table.info.columns[i];
        if (!c.Stored()) continue;
        SQLite::Column v = st.getColumn(col++);
        std::visit(
            [&](auto m) {
                auto& field = row.*m;
                using V = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<V, std::string>) field = v.isNull() ? std::string() : v.getString();
                else if constexpr (std::is_same_v<V, int64_t>) field = v.getInt64();
                else if constexpr (std::is_same_v<V, uint64_t>) field = static_cast<uint64_t>(v.getInt64());
                else if constexpr (std::is_same_v<V, double>) field = v.getDouble();
                else if constexpr (std::is_same_v<V, bool>) field = v.getInt64() != 0;
                else {
                    // Reset first, so NULL or text that does not parse leaves a default Timestamp
                    // rather than failing the row.
                    field = Timestamp{};
                    if (!v.isNull()) {
                        auto t = Timestamp::Parse(v.getString());
                        if (t) field = *t;
                    }
                }
            },
            table.members[i]);
    }
}

template <class T>
Result<std::vector<T>> Session::Find(const Query& q, Caller caller) {
    const auto& table = T::Schema();
    std::vector<Bound> binds;
    // The conditions fill binds first; the limit and offset values are appended later, matching
    // the order of the placeholders in the text.
    auto where = whereClause(table.info, q.where, binds);
    if (!where) return Fail(where.error());
    std::string sql = "SELECT " + columnList(table) + " FROM " + Quote(table.info.name) + *where;
    if (!q.order.empty()) {
        sql += " ORDER BY ";
        for (size_t i = 0; i < q.order.size(); ++i) {
            // The name written into the SQL is the descriptor's, never the query's own string; an
            // unknown column fails before anything runs.
            const auto* c = table.info.Find(q.order[i].column);
            if (c == nullptr) return Fail(ErrorKind::Invalid, "no such column: " + q.order[i].column);
            if (i) sql += ',';
            sql += Quote(c->name) + (q.order[i].descending ? " DESC" : " ASC");
        }
    }
    // SQLite accepts OFFSET only after LIMIT and reads a negative limit as none, so limit -1 with
    // offset 20 skips 20 rows and returns the rest. A limit of 0 returns no rows.
    if (q.limit >= 0 || q.offset > 0) {
        sql += " LIMIT ? OFFSET ?";
        binds.push_back({int64_t{q.limit}});
        binds.push_back({int64_t{q.offset > 0 ? q.offset : 0}});
    }
    std::vector<T> rows;
    // A page of rows is read without regrowing the list.
    if (q.limit > 0 && q.limit <= 1000) rows.reserve(static_cast<size_t>(q.limit));
    auto r = Run(
        sql, binds,
        [&](SQLite::Statement& st) {
            T row{};
            readRow(table, st, row);
            rows.push_back(std::move(row));
        },
        caller);
    if (!r) return Fail(r.error());
    return rows;
}

template <class T>
Result<T> Session::First(Query q, Caller caller) {
    q.limit = 1;
    keepText_ = true;
    auto rows = Find<T>(q, caller);
    // Cleared before the error check, so later statements of this session do not keep their text
    // as well.
    keepText_ = false;
    if (!rows) return Fail(rows.error());
    if (rows->empty()) {
        Error e{ErrorKind::NotFound, std::string(kNotFound)};
        StatementLog entry;
        entry.sql = lastSql_;
        entry.caller = caller;
        entry.error = e;
        owner_.Log(entry);
        return Fail(std::move(e));
    }
    return std::move(rows->front());
}

template <class T>
Result<void> Session::Insert(T& row, Caller caller) {
    const auto& table = T::Schema();
    for (size_t i = 0; i < table.info.columns.size(); ++i) {
        if (!table.info.columns[i].Has(flag::kCreateTime)) continue;
        // Set on the caller's row, before it is copied, so the caller sees the creation time that
        // is stored. InsertBatch would fill in only the bound value.
        if (auto p = std::get_if<Timestamp T::*>(&table.members[i]); p && (row.**p).IsZero()) row.**p = Timestamp::Now();
    }
    std::vector<T> one{row};
    auto r = InsertBatch(one, caller);
    if (!r) return r;
    // SQLite keeps this id per connection, and one thread uses the session, so another
    // connection's insert cannot change it in between.
    row.ID = static_cast<uint64_t>(sqlite3_last_insert_rowid(conn_.getHandle()));
    return {};
}

template <class T>
Result<void> Session::InsertBatch(const std::vector<T>& rows, Caller caller) {
    const auto& table = T::Schema();
    std::string head = "INSERT INTO " + Quote(table.info.name) + " (" + columnList(table) + ") VALUES ";
    std::string tuple = "(";
    for (const auto& c : table.info.columns) {
        if (!c.Stored()) continue;
        tuple += tuple.size() > 1 ? ",?" : "?";
    }
    tuple += ')';
    // 250 rows make statements of 100, 100 and 50; an empty list runs none and succeeds.
    for (size_t start = 0; start < rows.size(); start += kBatchSize) {
        size_t end = std::min(rows.size(), start + kBatchSize);
        std::string sql = head;
        std::vector<Bound> binds;
        for (size_t r = start; r < end; ++r) {
            if (r > start) sql += ',';
            sql += tuple;
            for (size_t i = 0; i < table.info.columns.size(); ++i) {
                const auto& c = table.info.columns[i];
                if (!c.Stored()) continue;
                Value v = GetValue(rows[r], table.members[i], c);
                // A zero key is bound as NULL, which lets SQLite assign the id. The key's Value
                // must hold an int64_t, since std::get throws on any other alternative.
                if (c.Has(flag::kPrimaryKey) && std::get<int64_t>(v) == 0) v = std::monostate{};
                if (c.Has(flag::kCreateTime) && std::holds_alternative<std::string>(v)) {
                    if (auto p = std::get_if<Timestamp T::*>(&table.members[i]); p && (rows[r].**p).IsZero())
                        v = Timestamp::Now().StoreText();
                }
                binds.push_back({std::move(v), c.Has(flag::kSecret)});
            }
        }
        // Without a surrounding transaction, a failure in the third statement of 250 rows leaves
        // the first 200 stored.
        auto res = Run(sql, binds, {}, caller);
        if (!res) return Fail(res.error());
    }
    return {};
}

// Fields left at their defaults are written too, so pass a fully loaded row. The row's own ID does
// not select anything; where alone does.
template <class T>
Result<int64_t> Session::UpdateRow(const T& row, const std::vector<Cond>& where, bool keepInsertOnly, Caller caller) {
    const auto& table = T::Schema();
    std::vector<std::pair<std::string, Value>> set;
    for (size_t i = 0; i < table.info.columns.size(); ++i) {
        const auto& c = table.info.columns[i];
        if (!c.Stored() || c.Has(flag::kPrimaryKey) || (keepInsertOnly && c.Has(flag::kInsertOnly))) continue;
        set.emplace_back(std::string(c.name), GetValue(row, table.members[i], c));
    }
    return Update(table.info, set, where, caller);
}

template <class F>
auto Database::Read(F&& f) -> decltype(f(std::declval<Session&>())) {
    endHeldHere();
    auto lease = acquire();
    if (!lease) return Fail(lease.error());
    Session s(*lease->conn->db, *this, &lease->conn->statements);
    try {
        return f(s);
    } catch (const std::exception& e) {
        return Fail(FromException(e));
    }
}

template <class F>
auto Database::ReadTx(F&& f, Caller caller) -> decltype(f(std::declval<Session&>())) {
    std::optional<Lease> lease;
    std::chrono::steady_clock::time_point since;
    Caller began = caller;
    if (auto held = takeHeld()) {
        // The original start time is carried over, so reuse does not extend the age limit: a
        // transaction begun at 0 ms and reused at 3 ms is still too old at 6 ms.
        since = held->since;
        began = held->caller;
        lease.emplace(this, std::move(held->conn));
    } else {
        auto fresh = acquire();
        if (!fresh) return Fail(fresh.error());
        lease.emplace(std::move(*fresh));
        since = std::chrono::steady_clock::now();
    }
    Session s(*lease->conn->db, *this, &lease->conn->statements);
    // A kept transaction is still open here, and SQLite refuses a BEGIN inside another.
    if (!s.InTransaction()) {
        if (auto b = s.Run("BEGIN", {}, {}, caller); !b) return Fail(b.error());
        began = caller;
    }
    decltype(f(s)) result = Fail(ErrorKind::Generic, "transaction not run");
    try {
        result = f(s);
    } catch (const std::exception& e) {
        result = Fail(FromException(e));
    }
    if (result && mayKeepRead()) {
        // Moving the connection out leaves the lease empty, so its destructor returns nothing to
        // the pool. The session must not be used after this.
        keepRead(std::move(lease->conn), since, began);
        return result;
    }
    // Nothing was written: ending the transaction only gives the lock back.
    if (auto c = s.Run("COMMIT", {}, {}, caller); !c) (void)s.Run("ROLLBACK", {}, {}, caller);
    // A failed COMMIT does not change the result, as f has already finished its reads.
    return result;
}

// f must not call Write on the same database: writeMu_ is not recursive, and this thread already
// holds it.
template <class F>
auto Database::Write(F&& f, Caller caller) -> decltype(f(std::declval<Session&>())) {
    // Seen by the threads that keep reads open: they end them, so that the commit need not wait.
    struct Writing {
        std::atomic<int>& n;
        explicit Writing(std::atomic<int>& c) : n(c) { n.fetch_add(1, std::memory_order_seq_cst); }
        ~Writing() { n.fetch_sub(1, std::memory_order_seq_cst); }
    } writing(writers_);
    // A read kept by this thread would hold its shared lock against this thread's own commit.
    endHeldHere();
    auto lease = acquire();
    if (!lease) return Fail(lease.error());
    Session s(*lease->conn->db, *this, &lease->conn->statements);
    // Writers of this process queue here rather than in SQLite's busy handler, which
    // polls without order and gives up after the busy timeout under heavy contention.
    // The timeout then only applies to locks held by other processes.
    std::lock_guard gate(writeMu_);
    // Declared after the gate and so destroyed first: this span ends before the next writer gets
    // the mutex.
    WriteScope scope(*this);
    // IMMEDIATE takes the write lock up front, so a lock conflict is reported before f has run.
    if (auto b = s.Run("BEGIN IMMEDIATE", {}, {}, caller); !b) return Fail(b.error());
    scope.Holding();
    decltype(f(s)) result = Fail(ErrorKind::Generic, "transaction not run");
    s.writing_ = true;
    try {
        result = f(s);
    } catch (const std::exception& e) {
        result = Fail(FromException(e));
    }
    // Cleared before the closing statements, which Run might otherwise refuse. If SQLite has
    // already rolled back, COMMIT fails for want of a transaction, so Write reports an error even
    // when f returned success.
    s.writing_ = false;
    if (result) {
        // A failed COMMIT can leave the transaction open, so it is rolled back before the
        // connection returns to the pool; the caller gets the COMMIT error.
        if (auto c = s.Run("COMMIT", {}, {}, caller); !c) {
            (void)s.Run("ROLLBACK", {}, {}, caller);
            return Fail(c.error());
        }
    } else {
        (void)s.Run("ROLLBACK", {}, {}, caller);
    }
    return result;
}

}  // namespace ranvex::platform::orm
