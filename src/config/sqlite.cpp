#include "config/sqlite.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "tools/program_root.h"

namespace ranvex::config {
namespace {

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
        if (errno == ENOENT) {
            if (makeDirs(dir)) {
                std::printf("成功创建db数据目录 %s\n", dir.c_str());
            } else {
                std::printf("无法创建目录\n");
            }
        } else {
            std::printf("创建db数据目录 %s发生未知异常\n", dir.c_str());
        }
        std::fflush(stdout);
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name + ".db";
}

}  // namespace ranvex::config
