#include "platform/duktape/js_runtime.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include <duktape.h>

extern "C" {
void* ranvex_duk_heap_of(duk_context* ctx);
void ranvex_duk_hold_gc(void* heap, int hold);
}

namespace ranvex::platform::duktape {
namespace {

// State of one run, handed to the interpreter as its heap user data. Touched only by
// the thread that runs the program.
struct RunBudget {
    std::chrono::steady_clock::time_point deadline;
    std::size_t cap = 0;
    std::size_t used = 0;
    bool timedOut = false;
    unsigned checks = 0;     // native checks since the clock was last read
    void* heap = nullptr;    // the interpreter's heap, once made
    bool gcHeld = false;     // the heap's collector is held: the run is out of time

    // True once the deadline has passed; from then on for good.
    bool expired() {
        if (!timedOut && std::chrono::steady_clock::now() >= deadline) timedOut = true;
        return timedOut;
    }
    // An allocation over the cap: past the deadline the collector is held, so the
    // interpreter's retries after collections fail at once.
    void refuse() {
        if (heap != nullptr && !gcHeld && expired()) {
            ranvex_duk_hold_gc(heap, 1);
            gcHeld = true;
        }
    }
    // Before the heap is destroyed or used for another run.
    void release() {
        if (gcHeld) ranvex_duk_hold_gc(heap, 0);
        gcHeld = false;
    }
};

// Each block carries its size in front so the budget can be kept exact.
constexpr std::size_t kHeader = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                : sizeof(std::size_t);

void* budgetAlloc(void* udata, duk_size_t size) {
    auto* b = static_cast<RunBudget*>(udata);
    if (size == 0) return nullptr;
    if (size > b->cap || b->used + size > b->cap) {
        b->refuse();
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof(std::size_t));
    b->used += size;
    return raw + kHeader;
}

void budgetFree(void* udata, void* ptr) {
    if (ptr == nullptr) return;
    auto* b = static_cast<RunBudget*>(udata);
    auto* raw = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof(std::size_t));
    b->used -= size;
    std::free(raw);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
    auto* b = static_cast<RunBudget*>(udata);
    if (ptr == nullptr) return budgetAlloc(udata, size);
    if (size == 0) {
        budgetFree(udata, ptr);
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(ptr) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, raw, sizeof(std::size_t));
    if (size > old && (size - old > b->cap || b->used + (size - old) > b->cap)) {
        b->refuse();
        return nullptr;
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(raw, size + kHeader));
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, &size, sizeof(std::size_t));
    b->used = b->used - old + size;
    return moved + kHeader;
}

// Only reached for an error outside every protected call, which RunProgram never makes.
void fatalHandler(void*, const char* msg) {
    std::fprintf(stderr, "javascript interpreter fatal error: %s\n", msg != nullptr ? msg : "");
    std::abort();
}

duk_ret_t toStringRaw(duk_context* ctx, void*) {
    duk_to_string(ctx, -1);
    return 1;
}

std::string topText(duk_context* ctx) {
    duk_size_t len = 0;
    const char* s = duk_safe_to_lstring(ctx, -1, &len);
    return s != nullptr ? std::string(s, len) : std::string();
}

// Pushes a thread with its own built-ins and global environment; may throw inside the
// interpreter, so it runs as a protected call.
duk_ret_t pushIsolatedThread(duk_context* ctx, void*) {
    duk_push_thread_new_globalenv(ctx);
    return 1;
}

// As in RunProgram: compiles and runs `program` on ctx, leaving the completion value or the error on top.
// Returns false on failure.
bool evalOn(duk_context* ctx, std::string_view program) {
    duk_push_string(ctx, "");
    if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_EVAL, program.data(), program.size()) != 0) return false;
    return duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
}

// Reads the completion value on top of ctx. Returns false, with the error on top, when
// converting it to text fails.
bool readResult(duk_context* ctx, RunResult& out) {
    duk_dup_top(ctx);
    out.truthy = duk_to_boolean(ctx, -1) != 0;
    duk_pop(ctx);
    if (duk_safe_call(ctx, toStringRaw, nullptr, 1, 1) != DUK_EXEC_SUCCESS) return false;
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    out.text.assign(s != nullptr ? s : "", s != nullptr ? len : 0);
    return true;
}

constexpr std::string_view kTimedOut = "RangeError: execution timeout";

struct HeapGuard {
    duk_context* ctx;
    RunBudget& budget;
    ~HeapGuard() {
        budget.release();
        if (ctx != nullptr) duk_destroy_heap(ctx);
    }
};

}  // namespace

extern "C" int ranvex_duk_exec_timeout_check(void* udata) {
    auto* b = static_cast<RunBudget*>(udata);
    if (b == nullptr) return 0;
    // Once past the deadline every later check fails too, so a script cannot catch its way out.
    if (b->timedOut || std::chrono::steady_clock::now() >= b->deadline) {
        b->timedOut = true;
        return 1;
    }
    return 0;
}

// Reached from native code (calls, regular expression backtracking, conversions, sort),
// often in tight loops: the clock is read on every 16th check.
extern "C" int ranvex_duk_native_timeout_check(void* udata) {
    auto* b = static_cast<RunBudget*>(udata);
    if (b == nullptr) return 0;
    if (b->timedOut) return 1;
    if ((++b->checks & 15u) != 0) return 0;
    return b->expired() ? 1 : 0;
}

// Math.random and the sort's pivots: uniform in [0, 1).
extern "C" double ranvex_duk_random_double(void*) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

Result<RunResult> RunProgram(std::string_view program, const RunLimits& limits) {
    RunBudget budget;
    budget.cap = limits.memoryCap;
    budget.deadline = std::chrono::steady_clock::time_point::max();

    HeapGuard heap{duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatalHandler), budget};
    duk_context* ctx = heap.ctx;
    if (ctx == nullptr) return Fail(ErrorKind::Generic, "cannot create javascript heap");
    budget.heap = ranvex_duk_heap_of(ctx);
    // The time budget is the program's own: making the heap does not count.
    budget.deadline = std::chrono::steady_clock::now() + limits.timeout;

    auto failure = [&]() -> std::unexpected<Error> {
        if (budget.timedOut) return Fail(ErrorKind::Timeout, std::string(kTimedOut));
        return Fail(ErrorKind::Invalid, topText(ctx));
    };

    duk_push_string(ctx, "");
    if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_EVAL, program.data(), program.size()) != 0) return failure();
    if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) return failure();

    RunResult out;
    duk_dup_top(ctx);
    out.truthy = duk_to_boolean(ctx, -1) != 0;
    duk_pop(ctx);
    if (duk_safe_call(ctx, toStringRaw, nullptr, 1, 1) != DUK_EXEC_SUCCESS) return failure();
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    out.text.assign(s != nullptr ? s : "", s != nullptr ? len : 0);
    return out;
}

// One kept heap and its budget; the budget's address is the heap's user data.
struct ReusedHeapRunner::Heap {
    RunBudget budget;
    duk_context* ctx = nullptr;
    std::size_t runs = 0;

    ~Heap() {
        budget.release();
        if (ctx != nullptr) duk_destroy_heap(ctx);
    }
};

ReusedHeapRunner::ReusedHeapRunner(RunLimits limits, std::size_t runsPerHeap)
    : limits_(limits), runsPerHeap_(runsPerHeap > 0 ? runsPerHeap : 1) {}

ReusedHeapRunner::~ReusedHeapRunner() = default;

Result<RunResult> ReusedHeapRunner::Run(std::string_view program) {
    if (heap_ == nullptr) {
        auto fresh = std::make_unique<Heap>();
        // Making the heap is bounded by the cap as a whole; its built-ins stay for every run.
        fresh->budget.cap = limits_.memoryCap;
        fresh->budget.deadline = std::chrono::steady_clock::time_point::max();
        fresh->ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &fresh->budget, fatalHandler);
        if (fresh->ctx == nullptr) return Fail(ErrorKind::Generic, "cannot create javascript heap");
        fresh->budget.heap = ranvex_duk_heap_of(fresh->ctx);
        heap_ = std::move(fresh);
        ++heapsMade_;
    }
    Heap& h = *heap_;
    duk_context* ctx = h.ctx;
    RunBudget& budget = h.budget;
    budget.timedOut = false;
    budget.deadline = std::chrono::steady_clock::time_point::max();
    // What this run adds, its fresh built-ins included, is held to the cap.
    budget.cap = budget.used + limits_.memoryCap < budget.used ? SIZE_MAX : budget.used + limits_.memoryCap;

    const duk_idx_t base = duk_get_top(ctx);
    if (duk_safe_call(ctx, pushIsolatedThread, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        std::string text = topText(ctx);
        heap_.reset();
        return Fail(ErrorKind::Invalid, text);
    }
    duk_context* run = duk_get_context(ctx, -1);
    budget.deadline = std::chrono::steady_clock::now() + limits_.timeout;

    RunResult out;
    const bool ok = evalOn(run, program) && readResult(run, out);
    if (!ok) {
        // Past the deadline nothing more runs, the error's own conversion to text included.
        const bool timedOut = budget.timedOut;
        std::string text = timedOut ? std::string(kTimedOut) : topText(run);
        heap_.reset();
        if (timedOut) return Fail(ErrorKind::Timeout, text);
        return Fail(ErrorKind::Invalid, text);
    }
    duk_set_top(ctx, base);
    // A run's built-ins reference each other: only a full collection frees them. The
    // collection runs the run's finalizers, still within its deadline. A heap left holding
    // more than the cap all the same, or out of time, is dropped rather than kept.
    duk_gc(ctx, 0);
    const bool spent = budget.timedOut;
    budget.deadline = std::chrono::steady_clock::time_point::max();
    if (++h.runs >= runsPerHeap_ || budget.used > limits_.memoryCap || spent) heap_.reset();
    return out;
}

}  // namespace ranvex::platform::duktape
