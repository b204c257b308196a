#pragma once

#include <memory>
#include <string>

#include "config/sqlite.h"
#include "platform/error/error.h"
#include "platform/orm/database.h"

namespace ranvex::initialize {

// Exit status of a start-up whose table migration failed.
inline constexpr int kMigrationFailedExitStatus = 1;

// Opens the database `name` (file <dir>/<name>.db) with the sqlite settings of
// AppConfig: pool sizes, 5 s lock wait, statement log on standard output at the level of
// `log-mode`. A failure is logged as "打开数据库失败, 请检查参数" and returned.
Result<std::shared_ptr<platform::orm::Database>> InitDatabase(const std::string& name);
Result<std::shared_ptr<platform::orm::Database>> InitDatabase(const std::string& name, const config::Sqlite& sqlite);

// Migrates the seven configuration tables on ConfigDb / the alarm table on AlarmDb.
// A failure is logged ("register config table failed" / "register alarm table failed")
// and returned; start-up then ends the process with kMigrationFailedExitStatus.
Result<void> RegisterConfigTables();
Result<void> RegisterAlarmTables();

}  // namespace ranvex::initialize
