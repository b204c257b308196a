/*
 * Runs SQL over a bounded pool of SQLite connections and builds statements and schema from table
 * descriptions. Session::Run binds, steps, times and logs a statement and turns exceptions into
 * errors; Count, Update, Delete and Migrate produce the text for it. acquire leases a connection
 * and release takes it back or closes it, with mu_ guarding the pool. WriteScope publishes when
 * this process holds the write lock, so that waitBusy can wait for that writer's end instead of
 * polling. A thread may also keep read transactions open in a thread-local list, and these are
 * committed before their connections return to the pool.
 */
#include "platform/orm/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

namespace ranvex::platform::orm {

// Other spellings, such as "INFO" or an empty string, fall back to Error.
LogLevel ParseLogMode(std::string_view mode) {
    if (mode == "Info" || mode == "info") return LogLevel::Info;
    if (mode == "Warn" || mode == "warn") return LogLevel::Warn;
    if (mode == "Silent" || mode == "silent") return LogLevel::Silent;
    return LogLevel::Error;
}

Error FromException(const std::exception& e) {
    if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e)) {
        // SQLite may report an extended code whose low byte is the primary one: a unique
        // violation, 2067, gives 2067 & 0xff = 19, which is SQLITE_CONSTRAINT.
        switch (se->getErrorCode() & 0xff) {
            case SQLITE_CONSTRAINT: return Error{ErrorKind::Conflict, se->what()};
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return Error{ErrorKind::Busy, se->what()};
            case SQLITE_CANTOPEN:
            case SQLITE_IOERR:
            case SQLITE_NOTADB:
            case SQLITE_READONLY: return Error{ErrorKind::Io, se->what()};
            default: return Error{ErrorKind::Generic, se->what()};
        }
    }
    return Error{ErrorKind::Generic, e.what()};
}

namespace {

// Makes text for the log only: quotes inside a value are not escaped, so the result is not meant
// to be run.
std::string render(const Session::Bound& b) {
    // Checked before the value is looked at, so a secret never gets into the text.
    if (b.secret) return "\"***\"";
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return "NULL";
            else if constexpr (std::is_same_v<V, int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<V, double>) {
                char buf[32];
                // 17 significant digits are enough to identify a double exactly.
                std::snprintf(buf, sizeof buf, "%.17g", v);
                return buf;
            } else return "\"" + v + "\"";
        },
        b.value);
}

// The statement with each placeholder outside quotes replaced by its bound value.
std::string explain(const std::string& sql, const std::vector<Session::Bound>& binds) {
    // Without values the text is passed on unscanned. Otherwise a = ? AND b = '?' with the value 5
    // becomes a = 5 AND b = '?'.
    if (binds.empty()) return sql;
    std::string out;
    out.reserve(sql.size() + binds.size() * 8);
    size_t next = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            // A doubled quote inside a literal closes it and opens it again at once, so the scan
            // stays in step.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?' && next < binds.size()) {
            out += render(binds[next++]);
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// ---- Session ----

bool Session::InTransaction() const { return sqlite3_get_autocommit(conn_.getHandle()) == 0; }

// Returns the rows stepped through for a statement with result columns, and the rows changed for
// others. An exception thrown by onRow is caught too and becomes the returned error.
Result<int64_t> Session::Run(const std::string& sql, const std::vector<Bound>& binds,
                             const std::function<void(SQLite::Statement&)>& onRow, Caller caller) {
    // SQLite can roll a transaction back by itself after some errors. Without this check the next
    // statements of the write would run in autocommit mode and take effect one by one.
    if (writing_ && !InTransaction()) return Fail(ErrorKind::Generic, std::string(kTransactionGone));
    auto start = std::chrono::steady_clock::now();
    int64_t rows = 0;
    std::optional<Error> failure;
    SQLite::Statement* kept = nullptr;
    try {
        std::optional<SQLite::Statement> once;
        if (statements_) kept = statements_->Acquire(conn_, sql);
        // Without a cached statement one is compiled just for this call; it lives in once and is
        // finalized at the end of the try block.
        SQLite::Statement& st = kept ? *kept : once.emplace(conn_, sql);
        for (size_t i = 0; i < binds.size(); ++i) {
            // SQLite numbers its parameters from 1.
            int idx = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    // bind with an index alone binds NULL.
                    if constexpr (std::is_same_v<V, std::monostate>) st.bind(idx);
                    else if constexpr (std::is_same_v<V, int64_t>) st.bind(idx, static_cast<int64_t>(v));
                    else st.bind(idx, v);
                },
                binds[i].value);
        }
        bool reads = st.getColumnCount() > 0;
        // The running total is compared before and after, because sqlite3_changes would still show
        // an earlier statement's count after a COMMIT or a CREATE. If the total goes from 10 to
        // 13, the result is 3; rows changed by triggers are included.
        int64_t before = sqlite3_total_changes64(conn_.getHandle());
        while (st.executeStep()) {
            ++rows;
            if (onRow) onRow(st);
        }
        if (!reads) rows = sqlite3_total_changes64(conn_.getHandle()) - before;
    } catch (const std::exception& e) {
        failure = FromException(e);
    }
    // Reset at once (a statement stopped early would keep its read lock), dropped after a failure.
    if (kept) statements_->Release(sql, failure.has_value());
    // Covers binding, waiting for locks and the time spent in onRow, not only SQLite's own work.
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto& opts = owner_.Settings();
    // A threshold of 0 makes every statement slow.
    bool slow = elapsed >= static_cast<double>(opts.slowThreshold.count());
    if (opts.logger && opts.logLevel != LogLevel::Silent) {
        std::optional<LogLevel> at;
        // One entry at most per statement. A failure comes first and is logged at any level but
        // Silent; a slow statement is raised to Warn, and the rest need Info.
        if (failure) at = LogLevel::Error;
        else if (slow && opts.logLevel >= LogLevel::Warn) at = LogLevel::Warn;
        else if (opts.logLevel >= LogLevel::Info) at = LogLevel::Info;
        // The text with its values is made only for an entry that is written.
        if (at || keepText_) {
            std::string text = explain(sql, binds);
            if (at) opts.logger(*at, StatementLog{text, caller, elapsed, rows, slow, failure});
            if (keepText_) lastSql_ = std::move(text);
        }
    }
    if (failure) return Fail(*failure);
    return rows;
}

// Joins the conditions with AND and appends their values to binds in the order of the
// placeholders. An empty list gives an empty clause, so the statement then covers the whole table.
// Column names must be found in the table and are quoted; values travel only as parameters.
Result<std::string> Session::whereClause(const TableInfo& table, const std::vector<Cond>& where,
                                         std::vector<Bound>& binds) {
    std::string out;
    for (const auto& c : where) {
        const ColumnInfo* col = table.Find(c.column);
        if (col == nullptr) return Fail(ErrorKind::Invalid, "no such column: " + c.column);
        out += out.empty() ? " WHERE " : " AND ";
        std::string name = Quote(col->name);
        bool secret = col->Has(flag::kSecret);
        switch (c.op) {
            case Cond::Op::Eq:
                out += name + " = ?";
                // With no value given NULL is bound, and in SQL a comparison = NULL matches no
                // row; use IsNull for that.
                binds.push_back({c.values.empty() ? Value{} : c.values.front(), secret});
                break;
            case Cond::Op::In:
                if (c.values.empty()) {
                    // An empty list matches nothing, so the whole condition becomes a constant
                    // false.
                    out += "1 = 0";
                    break;
                }
                out += name + " IN (";
                for (size_t i = 0; i < c.values.size(); ++i) {
                    // Three values give IN (?,?,?), with one bind for each.
                    out += i ? ",?" : "?";
                    binds.push_back({c.values[i], secret});
                }
                out += ')';
                break;
            case Cond::Op::IsNull: out += name + " IS NULL"; break;
            case Cond::Op::NotNull: out += name + " IS NOT NULL"; break;
        }
    }
    return out;
}

Result<int64_t> Session::Count(const TableInfo& table, const std::vector<Cond>& where, Caller caller) {
    std::vector<Bound> binds;
    auto w = whereClause(table, where, binds);
    if (!w) return Fail(w.error());
    int64_t n = 0;
    auto r = Run(
        "SELECT count(*) FROM " + Quote(table.name) + *w, binds,
        [&](SQLite::Statement& st) { n = st.getColumn(0).getInt64(); }, caller);
    if (!r) return Fail(r.error());
    return n;
}

Result<int64_t> Session::Update(const TableInfo& table, const std::vector<std::pair<std::string, Value>>& set,
                                const std::vector<Cond>& where, Caller caller) {
    // An UPDATE with an empty SET is not valid SQL. This returns before the conditions are
    // checked, so an unknown column there goes unreported.
    if (set.empty()) return 0;
    std::vector<Bound> binds;
    std::string sql = "UPDATE " + Quote(table.name) + " SET ";
    for (size_t i = 0; i < set.size(); ++i) {
        const ColumnInfo* col = table.Find(set[i].first);
        if (col == nullptr) return Fail(ErrorKind::Invalid, "no such column: " + set[i].first);
        if (i) sql += ',';
        sql += Quote(col->name) + " = ?";
        binds.push_back({set[i].second, col->Has(flag::kSecret)});
    }
    // Must come after the SET loop: placeholders are numbered from left to right, so the SET
    // values have to be first in binds.
    auto w = whereClause(table, where, binds);
    if (!w) return Fail(w.error());
    return Run(sql + *w, binds, {}, caller);
}

// With no conditions this deletes every row of the table.
Result<int64_t> Session::Delete(const TableInfo& table, const std::vector<Cond>& where, Caller caller) {
    std::vector<Bound> binds;
    auto w = whereClause(table, where, binds);
    if (!w) return Fail(w.error());
    return Run("DELETE FROM " + Quote(table.name) + *w, binds, {}, caller);
}

// ---- Database ----

Database::Database(Options options) : options_(std::move(options)) {
    if (options_.maxIdle < 0) options_.maxIdle = 0;
    // A negative maxOpen means no limit. Otherwise the idle limit is capped by it: maxOpen 4 with
    // maxIdle 10 keeps at most 4.
    if (options_.maxOpen >= 0 && options_.maxIdle > options_.maxOpen) options_.maxIdle = options_.maxOpen;
}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(Options options, Caller caller) {
    // Create the file ourselves so that it is private to the owner; SQLite keeps the
    // file's mode for its journals.
    int fd = ::open(options.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The exclusive open fails for an existing file, whose mode is thus left alone. Other failures
    // are not reported here but show up in connect.
    if (fd >= 0) ::close(fd);
    std::shared_ptr<Database> db(new Database(std::move(options)));
    auto conn = db->connect();
    if (!conn) return Fail(conn.error());
    {
        Session s(*(*conn)->db, *db);
        // A file that is not a database fails here rather than at the first statement.
        auto r = s.Run("SELECT count(*) FROM sqlite_master", {}, {}, caller);
        if (!r) return Fail(r.error());
    }
    std::lock_guard lock(db->mu_);
    db->open_ = 1;
    // The first connection is kept for reuse. If no idle ones are allowed it is closed when conn
    // goes out of scope, so it must not count as open.
    if (db->options_.maxIdle > 0) db->idle_.push_back(std::move(*conn));
    else db->open_ = 0;
    return db;
}

// Does not touch the pool's counters, so acquire can call it without holding mu_ but has to
// reserve the slot itself.
Result<std::unique_ptr<Database::Conn>> Database::connect() const {
    try {
        // A connection is leased to one thread at a time, so SQLite's own per-call mutex
        // (serialized mode) is pure cost: open it in multi-thread mode.
        auto db = std::make_unique<SQLite::Database>(
            options_.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
            options_.busyTimeoutMs);
        // Replaces the busy timeout set by the constructor, since a connection has one busy
        // handler. The handler keeps a plain pointer to this Database, which must stay alive while
        // the connection is in use.
        sqlite3_busy_handler(db->getHandle(), &Database::onBusy, const_cast<Database*>(this));
        return std::make_unique<Conn>(std::move(db));
    } catch (const std::exception& e) {
        return Fail(FromException(e));
    }
}

namespace {
thread_local const Database* tlsWriting = nullptr;  // the Database whose Write runs on this thread
}  // namespace

// Remembers the previous mark, so that a Write on another Database nested in this one restores it
// at its end.
Database::WriteScope::WriteScope(Database& db) : db_(db), outer_(tlsWriting) { tlsWriting = &db; }

// To be called once the write lock is held; from then on other threads that meet a busy database
// wait for this writer.
void Database::WriteScope::Holding() {
    std::lock_guard lock(db_.writeStateMu_);
    db_.writeHolding_ = true;
    holding_ = true;
}

Database::WriteScope::~WriteScope() {
    tlsWriting = outer_;
    // A scope that never got the lock must not clear the flag, which may belong to another
    // thread's writer.
    if (!holding_) return;
    {
        std::lock_guard lock(db_.writeStateMu_);
        db_.writeHolding_ = false;
        ++db_.writesEnded_;
    }
    // Notified after the mutex is released, so that woken threads can take it straight away.
    db_.writeEnded_.notify_all();
}

// Non-zero tells SQLite to try again; 0 makes the statement fail with SQLITE_BUSY.
int Database::onBusy(void* db, int count) { return static_cast<Database*>(db)->waitBusy(count) ? 1 : 0; }

bool Database::waitBusy(int count) {
    // One wait is one statement on one thread; count restarts at 0 for the next.
    thread_local int spentMs = 0, rounds = 0;
    if (options_.busyTimeoutMs <= 0) return false;
    if (count == 0) spentMs = rounds = 0;
    // A thread inside its own Write skips this branch, as it could otherwise end up waiting for
    // itself.
    if (tlsWriting != this) {
        std::unique_lock lock(writeStateMu_);
        if (writeHolding_) {
            // Only our own writer can hold the lock that stops a reader while it holds the
            // reserved lock: wait for its end, then try again.
            const uint64_t seen = writesEnded_;
            // Compares the counter rather than the flag, because the next writer may have set the
            // flag again before this thread wakes. The 100 ms limit only leads to another try, and
            // time spent here is not charged to spentMs.
            writeEnded_.wait_for(lock, std::chrono::milliseconds(100), [&] { return writesEnded_ != seen; });
            return true;
        }
    }
    // SQLite's own schedule for its busy timeout.
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    // From the twelfth round on the delay stays at 100 ms. With a timeout of 10 ms the waits are
    // 1, 2 and 5, then 10 is cut to the remaining 2, and the next call gives up.
    int delay = kDelays[std::min<int>(rounds, static_cast<int>(std::size(kDelays)) - 1)];
    ++rounds;
    if (spentMs + delay > options_.busyTimeoutMs) {
        delay = options_.busyTimeoutMs - spentMs;
        if (delay <= 0) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    spentMs += delay;
    return true;
}

Result<Database::Lease> Database::acquire() {
    std::unique_lock lock(mu_);
    // Checks everything again after each wake-up, since another thread may have taken the
    // connection or the slot first, or the pool may have been closed.
    for (;;) {
        if (closed_) return Fail(ErrorKind::Closed, "sql: database is closed");
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(c));
        }
        if (options_.maxOpen < 0 || open_ < options_.maxOpen) {
            // The slot is taken before the lock is dropped, so that others cannot exceed maxOpen
            // while the slow connect runs.
            ++open_;
            lock.unlock();
            auto c = connect();
            if (!c) {
                lock.lock();
                // Gives the reserved slot back and wakes one waiter, which can now try to connect
                // itself.
                --open_;
                freed_.notify_one();
                return Fail(c.error());
            }
            return Lease(this, std::move(*c));
        }
        freed_.wait(lock);
    }
}

void Database::release(std::unique_ptr<Conn> conn) {
    std::unique_lock lock(mu_);
    // After Close, or with enough idle connections, this one is closed instead of kept. That
    // happens outside the lock, so other threads are not held up.
    if (closed_ || static_cast<int>(idle_.size()) >= options_.maxIdle) {
        --open_;
        lock.unlock();
        conn.reset();
    } else {
        idle_.push_back(std::move(conn));
        lock.unlock();
    }
    // Needed in both cases: a waiter can use either the idle connection or the free slot.
    freed_.notify_one();
}

void Database::Close() {
    // Declared outside the locked block, so the idle connections are closed after mu_ is released.
    // Leased ones are not touched here; release closes them when they come back.
    std::vector<std::unique_ptr<Conn>> drop;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        open_ -= static_cast<int>(idle_.size());
        drop.swap(idle_);
    }
    // Wakes every waiter, as each has to see closed_ and fail.
    freed_.notify_all();
}

// ---- read transactions kept open between the tasks of a thread ----

namespace {
// While this is null no read is kept open.
std::atomic<bool (*)()> keepReadsHint{nullptr};
}  // namespace

void KeepReadsWhile(bool (*hint)()) { keepReadsHint.store(hint); }

// The list belongs to the calling thread, so it needs no lock, and it may hold reads of several
// databases.
std::vector<Database::Held>& Database::heldReads() {
    // Whatever a thread still keeps when it ends is ended with it.
    struct List {
        std::vector<Held> items;
        ~List() {
            for (auto& h : items) endHeld(h);
        }
    };
    thread_local List list;
    return list.items;
}

void Database::commitRead(std::unique_ptr<Conn> conn, Caller caller) {
    {
        // The inner block ends the session before the connection is handed back. If COMMIT fails,
        // ROLLBACK follows, so that no open transaction gets into the pool.
        Session s(*conn->db, *this, &conn->statements);
        if (auto c = s.Run("COMMIT", {}, {}, caller); !c) (void)s.Run("ROLLBACK", {}, {}, caller);
    }
    release(std::move(conn));
}

void Database::endHeld(Held& held) {
    held.db->commitRead(std::move(held.conn), held.caller);
    // Dropped last, because this may be the final reference to the Database and commitRead still
    // needs it.
    held.db.reset();
}

std::optional<Database::Held> Database::takeHeld() {
    auto& list = heldReads();
    std::optional<Held> mine;
    while (!list.empty()) {
        Held held = std::move(list.back());
        list.pop_back();
        if (held.db.get() == this && !mine) mine.emplace(std::move(held));
        else endHeld(held);  // a thread keeps a read only until it turns to another database
    }
    if (!mine) return std::nullopt;
    // An open read transaction keeps seeing the data as of its start, so it is reused only while
    // young and with no writer counted.
    bool usable = writers_.load() == 0 && std::chrono::steady_clock::now() - mine->since < kHeldReadAge;
    if (usable) {
        std::lock_guard lock(mu_);
        usable = !closed_;
    }
    if (usable) return mine;
    // Also the way out after Close: the commit ends in release, which then closes the connection.
    endHeld(*mine);
    return std::nullopt;
}

// Ends what this thread holds for other databases as well, not just for this one.
void Database::endHeldHere() {
    auto& list = heldReads();
    while (!list.empty()) {
        Held held = std::move(list.back());
        list.pop_back();
        endHeld(held);
    }
}

bool Database::mayKeepRead() const {
    if (options_.logger && options_.logLevel > LogLevel::Error) return false;  // BEGIN and COMMIT are logged
    auto hint = keepReadsHint.load(std::memory_order_relaxed);
    return hint && hint() && writers_.load() == 0;
}

void Database::keepRead(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point since, Caller caller) {
    // Gives null if no shared_ptr owns this Database. Otherwise the held read shares ownership, so
    // the Database outlives it.
    auto self = weak_from_this().lock();
    Held held{std::move(self), std::move(conn), since, caller};
    if (!held.db) return commitRead(std::move(held.conn), caller);  // not shared: nothing may outlive this call
    heldReads().push_back(std::move(held));
}

// Looks only at the calling thread's list. Without all, it ends the reads that have grown too old
// or whose database has a writer counted, and leaves the others open.
void EndHeldReads(bool all) {
    auto& list = Database::heldReads();
    if (list.empty()) return;
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < list.size();) {
        auto& h = list[i];
        if (all || h.db->writers_.load() > 0 || now - h.since >= kHeldReadAge) {
            // Moved out before the erase, which makes h invalid. The index stays put because the
            // next item slides into place: after B is erased from A, B, C at index 1, C is at 1.
            Database::Held held = std::move(h);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            Database::endHeld(held);
        } else {
            ++i;
        }
    }
}

bool Database::IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

Database::PoolStats Database::Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), options_.maxOpen, options_.maxIdle};
}

// Brings all tables up to date within one Write. Existing tables only gain missing columns and
// indexes; columns are never dropped, retyped or renamed, and an index whose name exists is left
// as it is.
Result<void> Database::Migrate(const std::vector<const TableInfo*>& tables, Caller caller) {
    return Write(
        [&](Session& s) -> Result<void> {
        for (const TableInfo* t : tables) {
            std::string create = "CREATE TABLE IF NOT EXISTS " + Quote(t->name) + " (";
            bool first = true;
            for (const auto& c : t->columns) {
                if (!c.Stored()) continue;
                if (!first) create += ',';
                first = false;
                create += c.Declaration();
            }
            create += ')';
            if (auto r = s.Run(create, {}, {}, caller); !r) return Fail(r.error());
            std::vector<std::string> have;
            auto r = s.Run("SELECT name FROM pragma_table_info(?)", {{std::string(t->name)}},
                           [&](SQLite::Statement& st) { have.push_back(st.getColumn(0).getString()); }, caller);
            if (!r) return Fail(r.error());
            for (const auto& c : t->columns) {
                // SQLite cannot add a primary key column to an existing table.
                if (!c.Stored() || c.Has(flag::kPrimaryKey)) continue;
                if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
                auto a = s.Run("ALTER TABLE " + Quote(t->name) + " ADD COLUMN " + c.AddDeclaration(), {}, {}, caller);
                if (!a) return Fail(a.error());
            }
            for (const auto& idx : t->indexes) {
                std::string sql = std::string(idx.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") +
                                  " IF NOT EXISTS " + Quote(idx.name) + " ON " + Quote(t->name) + " (";
                for (size_t i = 0; i < idx.columns.size(); ++i) sql += (i ? "," : "") + Quote(idx.columns[i]);
                sql += ')';
                if (auto x = s.Run(sql, {}, {}, caller); !x) return Fail(x.error());
            }
        }
        return {};
        },
        caller);
}

void Database::Log(const StatementLog& entry) const {
    if (!options_.logger || options_.logLevel == LogLevel::Silent) return;
    // Takes entries prepared by the caller. Unlike in Run, a slow entry is not raised to Warn, so
    // without an error it appears only at Info.
    if (entry.error) options_.logger(LogLevel::Error, entry);
    else if (options_.logLevel >= LogLevel::Info) options_.logger(LogLevel::Info, entry);
}

// ---- schema ----

std::string Quote(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string_view ColumnInfo::TypeName() const {
    switch (type) {
        case SqlType::Integer:
        case SqlType::Unsigned: return "integer";
        case SqlType::Real: return "real";
        case SqlType::Boolean: return "boolean";
        case SqlType::Text: return "text";
        case SqlType::DateTime: return "datetime";
    }
    return "text";
}

std::string ColumnInfo::Declaration() const {
    // AUTOINCREMENT is allowed only on an integer primary key, so the column's own type, default
    // and other flags are ignored here.
    if (Has(flag::kPrimaryKey)) return Quote(name) + " integer PRIMARY KEY AUTOINCREMENT";
    std::string out = Quote(name) + " " + std::string(TypeName());
    if (Has(flag::kNotNull)) out += " NOT NULL";
    // Inserted as raw SQL, so a text default must bring its own quotes.
    if (!defaultValue.empty()) out += " DEFAULT " + std::string(defaultValue);
    return out;
}

std::string ColumnInfo::AddDeclaration() const {
    std::string out = Declaration();
    // SQLite refuses to add a NOT NULL column without a non-null default, and existing rows take
    // that default. A column n of type text that is NOT NULL becomes "n" text NOT NULL DEFAULT ''.
    // Columns marked neither nullable nor NOT NULL get one as well.
    if (defaultValue.empty() && !Has(flag::kNullable)) {
        switch (type) {
            case SqlType::Text: out += " DEFAULT ''"; break;
            case SqlType::DateTime: out += " DEFAULT '0001-01-01 00:00:00+00:00'"; break;
            case SqlType::Boolean: out += " DEFAULT false"; break;
            default: out += " DEFAULT 0"; break;
        }
    }
    return out;
}

// Matches the exact spelling, including case. Columns that are not stored count as missing, so
// conditions and updates on them fail. The pointer refers into columns and is valid only while
// that list is unchanged.
const ColumnInfo* TableInfo::Find(std::string_view column) const {
    for (const auto& c : columns)
        if (c.Stored() && c.name == column) return &c;
    return nullptr;
}

}  // namespace ranvex::platform::orm
