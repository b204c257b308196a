#pragma once

#include <string>

namespace ranvex::config {

// Database files and statement log, section "sqlite".
struct Sqlite {
    std::string Prefix;     // "prefix": table-name prefix of the naming rule
    std::string Path;       // "path": database folder, "db" when empty, relative to the program root
    int MaxIdleConns = 0;   // "max-idle-conns": 10 when 0
    int MaxOpenConns = 0;   // "max-open-conns": 100 when 0
    bool Singular = false;  // "singular": singular table names in the naming rule
    std::string LogMode;    // "log-mode": statement log level text

    // The log-mode text as configured.
    const std::string& GetLogMode() const { return LogMode; }
    // The database folder: Path (or "db") below the program root.
    std::string Directory() const;
    // Creates the database folder when missing (with its notices on standard
    // output) and returns the folder joined with `name` + ".db".
    std::string Dsn(const std::string& name) const;
    int IdleConns() const { return MaxIdleConns == 0 ? 10 : MaxIdleConns; }
    int OpenConns() const { return MaxOpenConns == 0 ? 100 : MaxOpenConns; }
};

}  // namespace ranvex::config
