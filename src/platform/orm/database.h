#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "platform/error/error.h"
#include "platform/orm/query.h"
#include "platform/orm/schema.h"
#include "platform/orm/statement_cache.h"

namespace ranvex::platform::orm {

inline constexpr size_t kBatchSize = 100;
inline constexpr std::string_view kNotFound = "record not found";
// Why a statement of a Write is refused once the database has rolled its transaction back.
inline constexpr std::string_view kTransactionGone = "the transaction was rolled back by the database";

enum class LogLevel { Silent = 0, Error = 1, Warn = 2, Info = 3 };

// "Info"/"info", "Warn"/"warn", "Error"/"error", "Silent"/"silent"; anything else is Error.
LogLevel ParseLogMode(std::string_view mode);

// Where a statement was asked for: every call into this layer takes its caller's place by
// default, so the log names the store code behind a statement, not this layer.
using Caller = std::source_location;

struct StatementLog {
    std::string sql;  // the statement with its bound values written in, secrets masked
    Caller caller;
    double elapsedMs = 0;
    int64_t rows = 0;
    bool slow = false;
    std::optional<Error> error;
};

struct Options {
    std::string path;
    int maxOpen = 100;  // negative: no limit
    int maxIdle = 10;   // negative: none kept
    int busyTimeoutMs = 5000;
    LogLevel logLevel = LogLevel::Error;
    std::chrono::milliseconds slowThreshold{200};
    // Receives the statements the level admits, at the level they are logged at.
    std::function<void(LogLevel, const StatementLog&)> logger;
};

class Database;

// One pooled connection, used by one thread at a time. Every statement is
// prepared and bound; identifiers come from the descriptors only. With a statement cache,
// statements are kept prepared on the connection between runs.
class Session {
public:
    Session(SQLite::Database& conn, const Database& owner, StatementCache* statements = nullptr)
        : conn_(conn), owner_(owner), statements_(statements) {}

    template <class T>
    Result<std::vector<T>> Find(const Query& q = {}, Caller caller = Caller::current());
    // The first matching row, or NotFound "record not found".
    template <class T>
    Result<T> First(Query q, Caller caller = Caller::current());
    Result<int64_t> Count(const TableInfo& table, const std::vector<Cond>& where, Caller caller = Caller::current());

    // Inserts the row and sets its ID; an unset creation time is filled in.
    template <class T>
    Result<void> Insert(T& row, Caller caller = Caller::current());
    // kBatchSize rows to a statement, in order. Run it inside Write for all or none.
    template <class T>
    Result<void> InsertBatch(const std::vector<T>& rows, Caller caller = Caller::current());
    // Sets every stored column but the id and the insert-only ones; returns the rows changed.
    template <class T>
    Result<int64_t> UpdateRow(const T& row, const std::vector<Cond>& where, bool keepInsertOnly = true,
                              Caller caller = Caller::current());
    Result<int64_t> Update(const TableInfo& table, const std::vector<std::pair<std::string, Value>>& set,
                           const std::vector<Cond>& where, Caller caller = Caller::current());
    Result<int64_t> Delete(const TableInfo& table, const std::vector<Cond>& where, Caller caller = Caller::current());

    // Low level: runs one statement; onRow sees each result row. In a Write whose transaction
    // SQLite has ended by itself (a full disk, I/O, memory, RAISE(ROLLBACK)), it fails with
    // kTransactionGone instead: run, the statement would be stored outside the transaction.
    struct Bound {
        Value value;
        bool secret = false;
    };
    Result<int64_t> Run(const std::string& sql, const std::vector<Bound>& binds,
                        const std::function<void(SQLite::Statement&)>& onRow = {}, Caller caller = Caller::current());

    SQLite::Database& Connection() { return conn_; }
    // False once the connection is back in autocommit mode: no transaction is open, also
    // when SQLite rolled one back by itself.
    bool InTransaction() const;
    // The connection's kept statements; null when the session prepares every statement anew.
    const StatementCache* Statements() const { return statements_; }

private:
    friend class Database;
    Result<std::string> whereClause(const TableInfo& table, const std::vector<Cond>& where, std::vector<Bound>& binds);
    template <class T>
    static void readRow(const Table<T>& table, SQLite::Statement& st, T& row);
    template <class T>
    static std::string columnList(const Table<T>& table);

    SQLite::Database& conn_;
    const Database& owner_;
    StatementCache* statements_;
    bool keepText_ = false;  // set by First: Run keeps its statement's text for the not-found entry
    std::string lastSql_;    // that text, values written in
    bool writing_ = false;   // set by Write while its transaction should be open
};

// A pool of connections to one database file.
class Database : public std::enable_shared_from_this<Database> {
public:
    // Creates the file (mode 0600) when missing and tests one connection.
    static Result<std::shared_ptr<Database>> Open(Options options, Caller caller = Caller::current());
    ~Database();

    // Runs f(Session&) on a pooled connection, without a transaction.
    template <class F>
    auto Read(F&& f) -> decltype(f(std::declval<Session&>()));
    // Runs f(Session&) inside one read transaction (BEGIN ... COMMIT), for reads of several
    // statements: they see one state of the file and take its shared lock once. Write nothing in it.
    // The transaction may stay open for the thread's next ReadTx (see KeepReadsWhile).
    template <class F>
    auto ReadTx(F&& f, Caller caller = Caller::current()) -> decltype(f(std::declval<Session&>()));
    // Runs f(Session&) inside BEGIN IMMEDIATE ... COMMIT; a failure rolls everything back.
    template <class F>
    auto Write(F&& f, Caller caller = Caller::current()) -> decltype(f(std::declval<Session&>()));

    // Creates missing tables, adds missing columns and creates missing indexes, in one transaction.
    Result<void> Migrate(const std::vector<const TableInfo*>& tables, Caller caller = Caller::current());

    // Marks the handle closed: current users finish, later ones get a Closed failure.
    void Close();
    bool IsClosed() const;

    struct PoolStats {
        int open = 0;
        int idle = 0;
        int maxOpen = 0;
        int maxIdle = 0;
    };
    PoolStats Stats() const;
    const Options& Settings() const { return options_; }
    // Hands an entry to the logger when the log level admits it.
    void Log(const StatementLog& entry) const;

private:
    friend void EndHeldReads(bool all);
    explicit Database(Options options);

    // A connection and its prepared statements, which go first when it closes.
    struct Conn {
        std::unique_ptr<SQLite::Database> db;
        StatementCache statements;
        explicit Conn(std::unique_ptr<SQLite::Database> d) : db(std::move(d)) {}
    };
    struct Lease {
        Database* owner = nullptr;
        std::unique_ptr<Conn> conn;
        Lease() = default;
        Lease(Database* o, std::unique_ptr<Conn> c) : owner(o), conn(std::move(c)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (owner && conn) owner->release(std::move(conn));
        }
    };
    Result<Lease> acquire();
    void release(std::unique_ptr<Conn> conn);

    // A read transaction this thread keeps open on a database between two ReadTx calls.
    struct Held {
        std::shared_ptr<Database> db;  // first: outlives conn's return to the pool
        std::unique_ptr<Conn> conn;
        std::chrono::steady_clock::time_point since;  // when its BEGIN ran
        Caller caller;                                // of the ReadTx that began it
    };
    static std::vector<Held>& heldReads();  // this thread's
    static void endHeld(Held& held);        // commitRead on its database
    // Ends a read transaction on conn and gives conn back to the pool.
    void commitRead(std::unique_ptr<Conn> conn, Caller caller);
    // This thread's kept transaction on this database, while it may still be used; one too old,
    // or with a writer waiting, is ended instead, and so is any on another database.
    std::optional<Held> takeHeld();
    // Ends this thread's kept transactions, before any other use of a database.
    void endHeldHere();
    // Whether the ReadTx ending now may leave its transaction open.
    bool mayKeepRead() const;
    void keepRead(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point since, Caller caller);
    Result<std::unique_ptr<Conn>> connect() const;

    // SQLite's busy handler on every connection of the pool. A reader held up by a Write of
    // this process waits for it to end without limit, as a writer waits for writeMu_; the
    // busy timeout only runs while the lock is held elsewhere.
    static int onBusy(void* db, int count);
    bool waitBusy(int count);

    // The span of the calling thread's Write; Holding once BEGIN IMMEDIATE succeeded.
    class WriteScope {
    public:
        explicit WriteScope(Database& db);
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;
        void Holding();

    private:
        Database& db_;
        const Database* outer_;
        bool holding_ = false;
    };

    Options options_;  // immutable after Open
    std::mutex writeMu_;  // held by one Write of this process at a time
    std::mutex writeStateMu_;
    std::condition_variable writeEnded_;  // signalled when a holding Write ends
    bool writeHolding_ = false;           // guarded by writeStateMu_: a Write of ours holds the write lock
    uint64_t writesEnded_ = 0;            // guarded by writeStateMu_
    std::atomic<int> writers_{0};  // Writes begun and not yet ended: kept reads end at once
    mutable std::mutex mu_;
    std::condition_variable freed_;                       // signalled when a connection returns or the pool closes
    std::vector<std::unique_ptr<Conn>> idle_;              // guarded by mu_
    int open_ = 0;                                        // guarded by mu_: connections in existence
    bool closed_ = false;                                 // guarded by mu_
};

// A thread that runs one short read after another (a worker with more requests waiting) may
// keep the read transaction of its last ReadTx on a database open for its next ReadTx there,
// which then skips taking the file's shared lock and the hot-journal checks again. While that
// transaction is open no writer can commit, so the next read still sees the file's current
// state. hint tells on the calling thread whether another read is due at once; without one,
// nothing is kept. A kept transaction ends kHeldReadAge after its BEGIN at the latest, when a
// Write of this process has begun, before the thread uses a database in any other way, and
// with EndHeldReads. Only while the log level leaves successful statements unlogged.
inline constexpr std::chrono::milliseconds kHeldReadAge{5};
void KeepReadsWhile(bool (*hint)());
// Ends the calling thread's kept read transactions: all of them, or only those that are too old
// or have a writer waiting.
void EndHeldReads(bool all);

// Maps a thrown SQLite failure to an error value.
Error FromException(const std::exception& e);

}  // namespace ranvex::platform::orm

#include "platform/orm/database_impl.h"
