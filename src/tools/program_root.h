#pragma once

#include <string>

namespace ranvex::tools {

// The program root: the executable's directory with links resolved, or the
// source-tree root recorded at build time when that directory lies inside the
// temporary directory (TEMP, else TMP). Worked out anew on every call.
std::string GetRootAbPath();

// Directory of the running executable, links resolved; empty when resolution
// fails. A plain fatal line ends the process when the executable is unknown.
std::string GetRootAbPathByExecutable();

// Source-tree root recorded when the program was built; empty when none was.
std::string GetRootAbPathByCaller();

// TEMP when not empty, else TMP, links resolved; empty when neither is set or
// resolution fails.
std::string GetTmpDir();

// True when `path` is `dir` or lies below it; an empty dir contains nothing.
bool PathWithin(const std::string& path, const std::string& dir);

// `path` when absolute, else `path` below the program root.
std::string BelowProgramRoot(const std::string& path);

}  // namespace ranvex::tools
