#pragma once
// Helpers shared by the configuration store services.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/databases.h"
#include "platform/orm/database.h"

namespace ranvex::service::config {

namespace orm = platform::orm;

inline Result<std::shared_ptr<orm::Database>> configDb() { return global::Handle(global::ConfigDb); }

// The conditions of a QueryByParams body. Every key must name a stored column of the
// table; the statement then uses the descriptor's name, never the request's text.
Result<std::vector<orm::Cond>> conditionsFromJson(const orm::TableInfo& table, const nlohmann::json& conditions);

}  // namespace ranvex::service::config
