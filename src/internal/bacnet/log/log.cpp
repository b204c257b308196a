/*
 * Passes log messages to a sink and plain lines to a writer, each held in a process-wide atomic
 * shared pointer. A logging call loads its own reference first, so a target replaced meanwhile
 * stays alive until that call returns.
 */
#include "internal/bacnet/log/log.h"

#include <atomic>

namespace ranvex::internal::bacnet::log {

namespace {
// A function-local static is built on first use, so a logger may be set even while other files'
// globals are still being initialised.
std::atomic<std::shared_ptr<Sink>>& slot() {
    static std::atomic<std::shared_ptr<Sink>> s;
    return s;
}
}  // namespace

void SetLogger(std::shared_ptr<Sink> sink) { slot().store(std::move(sink)); }
std::shared_ptr<Sink> Logger() { return slot().load(); }

void Error(std::string_view msg, const std::vector<std::optional<platform::Error>>& errs) {
    auto sink = Logger();
    if (!sink) return;
    Fields fields;
    // Empty entries are skipped; two present errors give two fields with the same key.
    for (const auto& e : errs) {
        if (e) fields.emplace_back("error", e->message);
    }
    sink->Error(msg, fields);
}

void Debug(std::string_view msg, const Fields& fields) {
    if (auto sink = Logger()) sink->Debug(msg, fields);
}

void Info(std::string_view msg, const Fields& fields) {
    if (auto sink = Logger()) sink->Info(msg, fields);
}

namespace {
std::atomic<std::shared_ptr<std::function<void(std::string_view)>>>& plainSlot() {
    static std::atomic<std::shared_ptr<std::function<void(std::string_view)>>> s;
    return s;
}
}  // namespace

void SetPlainWriter(std::shared_ptr<std::function<void(std::string_view)>> writer) { plainSlot().store(std::move(writer)); }

void Plain(std::string_view line) {
    if (auto w = plainSlot().load()) (*w)(line);
}

}  // namespace ranvex::internal::bacnet::log
