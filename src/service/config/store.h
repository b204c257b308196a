#pragma once
// Helpers shared by the configuration store services.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/databases.h"
#include "platform/orm/database.h"

namespace ranvex::service::config {

namespace orm = platform::orm;

inline Result<std::shared_ptr<orm::Database>> configDb() { return global::Handle(global::ConfigDb); }

// One step of a store operation that is all or none.
using Step = std::function<Result<void>(orm::Session&)>;
// Runs a step in a transaction of its own: a Write on ConfigDb, or, for an operation that
// runs in its caller's transaction, a savepoint of it.
using StepRunner = std::function<Result<void>(const Step&)>;

template <class F>
Result<void> ownWrite(F&& f) {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write(std::forward<F>(f));
}

// A failed step leaves nothing of its own in tx; the rest of tx is untouched. When tx has
// ended (the database rolled it back), this and every later step fails: tx refuses their
// statements, so that the operation fails as a whole.
Result<void> inSavepoint(orm::Session& tx, const Step& step);

inline StepRunner ownWrites() {
    return [](const Step& step) { return ownWrite(step); };
}
inline StepRunner savepointsOf(orm::Session& tx) {
    return [&tx](const Step& step) { return inSavepoint(tx, step); };
}

// The conditions of a QueryByParams body. Every key must name a stored column of the
// table; the statement then uses the descriptor's name, never the request's text.
Result<std::vector<orm::Cond>> conditionsFromJson(const orm::TableInfo& table, const nlohmann::json& conditions);

}  // namespace ranvex::service::config
