#pragma once

#include <atomic>
#include <memory>

#include "platform/orm/database.h"

namespace ranvex::global {

// The configuration database "ranvex" and the alarm database "alarm". Set once by
// start-up; a handle closed at shutdown stays valid memory and answers Closed.
inline std::atomic<std::shared_ptr<platform::orm::Database>> ConfigDb;
inline std::atomic<std::shared_ptr<platform::orm::Database>> AlarmDb;

}  // namespace ranvex::global

namespace ranvex::global {

// The handle, or Closed while none is set.
inline Result<std::shared_ptr<platform::orm::Database>> Handle(
    const std::atomic<std::shared_ptr<platform::orm::Database>>& holder) {
    auto db = holder.load();
    if (!db) return Fail(ErrorKind::Closed, "sql: database is closed");
    return db;
}

}  // namespace ranvex::global
