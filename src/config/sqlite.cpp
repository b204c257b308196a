/*
 * Turns the configured database folder into a file path, creating the folder on the way if it is
 * absent.
 */
#include "config/sqlite.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/log/console.h"
#include "tools/program_root.h"

namespace ranvex::config {
namespace {

// For "/a/b" this makes "/a", then "/a/b". Existing parts are accepted, and the closing stat
// rejects a regular file at the end.
bool makeDirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Sqlite::Directory() const { return tools::BelowProgramRoot(Path.empty() ? "db" : Path); }

std::string Sqlite::Dsn(const std::string& name) const {
    std::string dir = Directory();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        // Only a missing folder is created; the path is returned whatever the outcome.
        if (errno == ENOENT) {
            platform::log::WriteConsole(makeDirs(dir) ? "成功创建db数据目录 " + dir + "\n" : "无法创建目录\n");
        } else {
            platform::log::WriteConsole("创建db数据目录 " + dir + "发生未知异常\n");
        }
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + ".db";
}

}  // namespace ranvex::config
