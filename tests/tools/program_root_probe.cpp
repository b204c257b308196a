/*
 * Prints GetRootAbPath without a trailing newline, so callers can compare exactly.
 */
#include <cstdio>

#include "tools/program_root.h"

int main() {
    std::fputs(ranvex::tools::GetRootAbPath().c_str(), stdout);
    return 0;
}
