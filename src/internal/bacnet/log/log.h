#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/log/log.h"

// The stack's own logger: empty until the driver points it at the process
// logger, so the stack runs (and logs nothing) without the driver.
namespace ranvex::internal::bacnet::log {

using platform::log::Fields;
using platform::log::Level;
using platform::log::Sink;

// Read and written atomically: stack threads log while a starting instance sets it.
void SetLogger(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> Logger();

// The message at error level with one "error" field per present error, in order.
void Error(std::string_view msg, const std::vector<std::optional<platform::Error>>& errs = {});
void Debug(std::string_view msg, const Fields& fields = {});
void Info(std::string_view msg, const Fields& fields = {});

// The process's plain line log, for the few lines that go there; unset, they
// are dropped.
void SetPlainWriter(std::shared_ptr<std::function<void(std::string_view)>> writer);
void Plain(std::string_view line);

}  // namespace ranvex::internal::bacnet::log
