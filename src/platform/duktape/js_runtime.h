#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace ranvex::platform::duktape {

// Bounds of one program run. A run that exceeds its time fails with ErrorKind::Timeout,
// one that asks for more memory than the cap fails with the interpreter's own error.
struct RunLimits {
    std::chrono::milliseconds timeout{100};
    std::size_t memoryCap = 16u * 1024u * 1024u;
};

// The completion value of a program, as text (the language's ToString) and as a
// truth value (the language's ToBoolean).
struct RunResult {
    std::string text;
    bool truthy = false;
};

// Runs `program` as global eval code in a heap made for this one run, with no host
// objects and an empty program name. A syntax error or an uncaught exception is
// returned as ErrorKind::Invalid with the interpreter's error text.
Result<RunResult> RunProgram(std::string_view program, const RunLimits& limits = {});

}  // namespace ranvex::platform::duktape
