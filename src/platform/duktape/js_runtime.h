#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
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

// Runs programs like RunProgram, with the same limits and results, but keeps one heap for
// several runs: each run gets a fresh set of built-ins and a fresh global environment, so
// nothing a program defines or changes is seen by the next. The heap is dropped after
// `runsPerHeap` runs and after any failed run (time-out, memory cap, error), so the next run
// starts on a new one. The memory cap counts what one run adds to the heap, including its
// own built-ins. Not safe for concurrent use: one runner per thread.
class ReusedHeapRunner {
public:
    static constexpr std::size_t kDefaultRunsPerHeap = 256;

    explicit ReusedHeapRunner(RunLimits limits = {}, std::size_t runsPerHeap = kDefaultRunsPerHeap);
    ~ReusedHeapRunner();
    ReusedHeapRunner(const ReusedHeapRunner&) = delete;
    ReusedHeapRunner& operator=(const ReusedHeapRunner&) = delete;

    Result<RunResult> Run(std::string_view program);

    // How many heaps this runner has made so far.
    std::size_t HeapsMade() const { return heapsMade_; }

private:
    struct Heap;

    RunLimits limits_;
    std::size_t runsPerHeap_;
    std::unique_ptr<Heap> heap_;  // null until the first run and after a drop
    std::size_t heapsMade_ = 0;
};

}  // namespace ranvex::platform::duktape
