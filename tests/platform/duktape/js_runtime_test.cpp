/*
 * Runs small scripts through two entry points, RunProgram and ReusedHeapRunner, and checks the
 * text and truth of the result or the kind of error. The first half covers results, errors,
 * isolation and the time and memory limits of single runs. The second half checks that a runner
 * which keeps its heap gives the same results, and uses HeapsMade() to tell whether a heap was
 * kept or replaced. The time checks have wide bounds, so a loaded machine does not fail them.
 */
#include "platform/duktape/js_runtime.h"

#include <gtest/gtest.h>

namespace ranvex::platform::duktape {
namespace {

TEST(JsRuntime, CompletionValueAsTextAndTruth) {
    struct Case {
        std::string_view name;
        std::string_view program;
        std::string_view text;
        bool truthy;
    };
    // The result is the value of the last expression statement, so a lone declaration yields
    // undefined. Truth follows the script value and not its text: 0 is false although its text "0"
    // is not empty.
    const Case cases[] = {
        {"number", "123 * 0.1", "12.3", true},
        {"shortest double", "0.1 + 0.2", "0.30000000000000004", true},
        {"big number", "1e21", "1e+21", true},
        {"zero is false", "0", "0", false},
        {"empty text is false", "''", "", false},
        {"text", "'abc'", "abc", true},
        {"declaration", "var x = 1", "undefined", false},
        {"last expression statement", "var x = 2; x * 4;", "8", true},
        {"null", "null", "null", false},
        {"NaN", "0/0", "NaN", false},
        {"object", "({a: 1})", "[object Object]", true},
        {"array", "[1, 2]", "1,2", true},
        {"empty program", "", "undefined", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunProgram(c.program);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->truthy, c.truthy);
    }
}

TEST(JsRuntime, FailuresCarryTheInterpreterError) {
    auto syntax = RunProgram("1 +* 2");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind, ErrorKind::Invalid);
    EXPECT_NE(syntax.error().message.find("SyntaxError"), std::string::npos) << syntax.error().message;

    // This parses, but reading the undeclared name throws at run time, unlike the syntax error
    // above.
    auto thrown = RunProgram("ON * 2");
    ASSERT_FALSE(thrown.has_value());
    EXPECT_NE(thrown.error().message.find("ReferenceError"), std::string::npos) << thrown.error().message;

    // The program itself succeeds; the throw comes when its result is turned into text, and that
    // must also surface as a failure.
    auto badToString = RunProgram("({toString: function() { throw new Error('nope'); }})");
    ASSERT_FALSE(badToString.has_value());
}

TEST(JsRuntime, NoStateSurvivesARun) {
    ASSERT_TRUE(RunProgram("var leaked = 5; globalThis.other = 6;").has_value());
    // typeof does not throw on an undeclared name, so a clean global gives "undefined" twice,
    // joined into one text.
    auto r = RunProgram("typeof leaked + typeof other");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "undefinedundefined");
}

TEST(JsRuntime, EndlessLoopEndsAtTheTimeout) {
    RunLimits limits;
    limits.timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto r = RunProgram("while (true) {}", limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    // Generous bound: the point is that it ends, not how fast.
    EXPECT_LT(took, std::chrono::seconds(20));

    // The script catches whatever is thrown into its inner loop and starts again, so the time-out
    // must not be something a catch block can swallow.
    auto caught = RunProgram("for (;;) { try { while (true) {} } catch (e) {} }", limits);
    ASSERT_FALSE(caught.has_value());
    EXPECT_EQ(caught.error().kind, ErrorKind::Timeout);
}

// Programs that spend their time inside built-ins, where no byte code runs, still end at
// the deadline and fail as a time-out: regular expression backtracking, allocations at
// the memory cap retried after collections, a native sort, a finalizer run by the
// collection after the program.
TEST(JsRuntime, DeadlineHoldsInsideBuiltIns) {
    RunLimits limits;
    limits.timeout = std::chrono::milliseconds(100);
    const std::string_view programs[] = {
        "/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!')",
        "var a = []; for (;;) { try { a.push('x'.repeat(1 << 20) + a.length); } catch (e) {} }",
        "var a = []; try { for (;;) a.push({x: a.length}); } catch (e) { for (;;) { try { a.push([1]); } catch (f) {} } }",
        "var a = []; for (;;) { a.push(Math.random()); if (a.length % 100000 == 0) a.sort(); }",
    };
    // One runner takes all the programs, so each one after the first also shows that the runner
    // still works after a time-out.
    ReusedHeapRunner runner(limits);
    for (auto program : programs) {
        SCOPED_TRACE(program);
        // The clock covers both the fresh and the reused run, so the bound below applies to their
        // sum.
        auto start = std::chrono::steady_clock::now();
        auto r = RunProgram(program, limits);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
        auto reused = runner.Run(program);
        ASSERT_FALSE(reused.has_value());
        EXPECT_EQ(reused.error().kind, ErrorKind::Timeout) << reused.error().message;
        // Generous bound: the point is that it ends, not how fast.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // A finalizer left for the collection after a successful run is held to the run's deadline.
    auto fin = runner.Run("var o = {}; o.self = o; Duktape.fin(o, function () { for (;;) {} }); o = null; 1");
    // Either outcome is accepted, since the endless finalizer may run during the program or after
    // it. The self-reference keeps reference counting from freeing the object, which leaves it to
    // a collection.
    EXPECT_TRUE(fin.has_value() || fin.error().kind == ErrorKind::Timeout);
    // The stuck finalizer must not leak into the following run.
    auto next = runner.Run("2 + 2");
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->text, "4");
}

TEST(JsRuntime, MemoryCapStopsARunawayProgram) {
    RunLimits limits;
    limits.memoryCap = 4u * 1024u * 1024u;
    // Long enough for the cap to be reached first; otherwise the error kind would be Timeout.
    // Roughly 4200 strings of 1000 characters fill 4 MiB.
    limits.timeout = std::chrono::seconds(10);
    auto r = RunProgram("var a = []; for (;;) { a.push('x'.repeat(1000) + a.length); }", limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    // Here a single block of 64 MiB exceeds the cap at once, instead of many small ones adding up.
    auto big = RunProgram("'y'.repeat(64 * 1024 * 1024).length", limits);
    ASSERT_FALSE(big.has_value());
}

TEST(ReusedHeapRunner, ResultsMatchAFreshHeap) {
    ReusedHeapRunner runner;
    const std::string_view programs[] = {"123 * 0.1", "0.1 + 0.2", "''", "var x = 2; x * 4;", "[1, 2]", ""};
    for (auto program : programs) {
        SCOPED_TRACE(program);
        auto fresh = RunProgram(program);
        auto reused = runner.Run(program);
        ASSERT_TRUE(fresh.has_value() && reused.has_value());
        EXPECT_EQ(reused->text, fresh->text);
        EXPECT_EQ(reused->truthy, fresh->truthy);
    }
    // Six successful runs must share one heap; otherwise the comparison would say nothing about
    // reuse.
    EXPECT_EQ(runner.HeapsMade(), 1u);
}

TEST(ReusedHeapRunner, NoStateSurvivesARunOnTheSameHeap) {
    ReusedHeapRunner runner;
    // Dirties three kinds of state: plain globals, a built-in function, and the prototypes that
    // all objects and arrays inherit from.
    ASSERT_TRUE(runner.Run("var leaked = 5; globalThis.other = 6; Math.max = function() { return 99; };"
                           "Object.prototype.polluted = 1; Array.prototype.push = null; 1")
                    .has_value());
    // Each term reads one of those changes back. Clean built-ins give 2 for Math.max(1, 2),
    // undefined for the added property and "push" for the function's name.
    auto r = runner.Run("typeof leaked + typeof other + Math.max(1, 2) + ({}).polluted + [].push.name");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, "undefinedundefined2undefinedpush");
    // Still the first heap, so the clean state did not come from making a new one.
    EXPECT_EQ(runner.HeapsMade(), 1u);
}

TEST(ReusedHeapRunner, AFailedRunDropsTheHeapAndTheNextRunIsClean) {
    RunLimits limits;
    // Long enough for the memory-cap case to reach its cap first on a loaded machine.
    limits.timeout = std::chrono::seconds(2);
    limits.memoryCap = 4u * 1024u * 1024u;
    ReusedHeapRunner runner(limits);
    struct Case {
        std::string_view name;
        std::string_view program;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"time-out", "globalThis.mark = 1; for (;;) { try { while (true) {} } catch (e) {} }", ErrorKind::Timeout},
        // Large blocks reach the cap well inside the time budget.
        {"memory cap", "globalThis.mark = 1; var a = []; for (;;) { a.push('x'.repeat(100000) + a.length); }",
         ErrorKind::Invalid},
        {"thrown error", "globalThis.mark = 1; ON * 2", ErrorKind::Invalid},
        {"syntax error", "1 +* 2", ErrorKind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = runner.Run(c.program);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind, c.kind) << bad.error().message;
        // Read after the failure and before the next run, so the increase by one below belongs to
        // that next run.
        const auto heaps = runner.HeapsMade();
        // The next run gets a new heap, its full time budget and a clean global.
        auto next = runner.Run("var n = 0; for (var i = 0; i < 1000; i++) n += i; typeof mark + n");
        // The numbers 0 to 999 add up to 499500. typeof mark shows that the global set by the
        // failed program is gone.
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_EQ(next->text, "undefined499500");
        EXPECT_EQ(runner.HeapsMade(), heaps + 1);
    }
}

TEST(ReusedHeapRunner, HeapIsRenewedAfterItsRunCount) {
    // The second argument is the number of runs a heap serves before it is replaced.
    ReusedHeapRunner runner({}, 3);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(runner.Run("globalThis.k = (globalThis.k || 0) + 1; k").has_value());
    auto r = runner.Run("typeof k");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "undefined");
    // Runs 1 to 3 use the first heap, 4 to 6 the second, and the 7th and the typeof check the
    // third. That check is thus the second run on its heap, so k was cleared without a renewal.
    EXPECT_EQ(runner.HeapsMade(), 3u);
}

TEST(ReusedHeapRunner, MemoryCapHoldsOnAKeptHeap) {
    RunLimits limits;
    limits.memoryCap = 4u * 1024u * 1024u;
    limits.timeout = std::chrono::seconds(10);
    // The run count is far above 50, so no renewal can hide memory that piles up.
    ReusedHeapRunner runner(limits, 1000);
    // Many runs that each stay well below the cap must not add up to it.
    for (int i = 0; i < 50; ++i) {
        // One run builds about 0.5 MB of strings, so 50 runs make some 25 MB in total, well over
        // the 4 MiB cap if nothing were freed.
        auto r = runner.Run("var s = []; for (var i = 0; i < 1000; i++) s.push('z'.repeat(500) + i); s.length");
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    }
    EXPECT_EQ(runner.HeapsMade(), 1u);
    // After all those runs the cap must still stop a single oversized block.
    EXPECT_FALSE(runner.Run("'y'.repeat(64 * 1024 * 1024).length").has_value());
}

}  // namespace
}  // namespace ranvex::platform::duktape
