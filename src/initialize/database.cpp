#include "initialize/database.h"

#include <cstdio>

#include "core/app_config.h"
#include "core/logger.h"
#include "global/databases.h"
#include "models/alarm/alarm.h"
#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/import_record.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/system_config.h"

namespace ranvex::initialize {

namespace orm = platform::orm;

namespace {

void logStatement(orm::LogLevel level, const orm::StatementLog& entry) {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3fms", entry.elapsedMs);
    nlohmann::ordered_json values = entry.values;
    core::Fields fields{{"elapsed", elapsed}, {"rows", entry.rows}, {"values", values}};
    if (entry.slow) fields.push_back({"slow", "SLOW SQL >= 200ms"});
    if (entry.error) fields.push_back({"error", entry.error->message});
    auto& log = core::AppLogger();
    switch (level) {
        case orm::LogLevel::Info: log.Info(entry.sql, fields); break;
        case orm::LogLevel::Warn: log.Warn(entry.sql, fields); break;
        default: log.Error(entry.sql, fields); break;
    }
}

}  // namespace

Result<std::shared_ptr<orm::Database>> InitDatabase(const std::string& name) {
    auto cfg = core::AppConfig();
    return InitDatabase(name, cfg->Sqlite);
}

Result<std::shared_ptr<orm::Database>> InitDatabase(const std::string& name, const config::Sqlite& sqlite) {
    orm::Options opts;
    opts.path = sqlite.Dsn(name);
    opts.maxIdle = sqlite.IdleConns();
    opts.maxOpen = sqlite.OpenConns();
    opts.busyTimeoutMs = 5000;
    opts.logLevel = orm::ParseLogMode(sqlite.GetLogMode());
    opts.slowThreshold = std::chrono::milliseconds(200);
    opts.logger = logStatement;
    auto db = orm::Database::Open(std::move(opts));
    if (!db) {
        core::AppLogger().Error("打开数据库失败, 请检查参数", {{"error", db.error().message}});
        return Fail(db.error());
    }
    return db;
}

Result<void> RegisterConfigTables() {
    using namespace models::config;
    auto db = global::Handle(global::ConfigDb);
    Result<void> r = db ? (*db)->Migrate({&ProtocolInstance::Schema().info, &Device::Schema().info,
                                          &DeviceModel::Schema().info, &Point::Schema().info,
                                          &AlarmThreshold::Schema().info, &SystemConfig::Schema().info,
                                          &ImportRecord::Schema().info})
                        : Result<void>(Fail(db.error()));
    if (!r) {
        core::AppLogger().Error("register config table failed", {{"error", r.error().message}});
        return r;
    }
    core::AppLogger().Info("register config table success");
    return {};
}

Result<void> RegisterAlarmTables() {
    auto db = global::Handle(global::AlarmDb);
    Result<void> r = db ? (*db)->Migrate({&models::alarm::Alarm::Schema().info}) : Result<void>(Fail(db.error()));
    if (!r) {
        core::AppLogger().Error("register alarm table failed", {{"error", r.error().message}});
        return r;
    }
    core::AppLogger().Info("register alarm table success");
    return {};
}

}  // namespace ranvex::initialize
