#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace ranvex::platform::rocketmq {

using LogFields = std::map<std::string, std::string>;

// The client's logger contract. The client itself never logs at fatal level:
// nothing in it may end the process.
class ClientLogger {
public:
    virtual ~ClientLogger() = default;
    virtual void Debug(std::string_view msg, const LogFields& fields) = 0;
    virtual void Info(std::string_view msg, const LogFields& fields) = 0;
    virtual void Warning(std::string_view msg, const LogFields& fields) = 0;
    virtual void Error(std::string_view msg, const LogFields& fields) = 0;
    virtual void Fatal(std::string_view msg, const LogFields& fields) = 0;
    virtual void Level(std::string_view level) = 0;
    virtual Result<void> OutputPath(std::string_view path) = 0;
};

// Replaces the logger every client of the process writes to; nullptr restores
// the default, which writes lines to standard error.
void SetClientLogger(std::shared_ptr<ClientLogger> logger);
std::shared_ptr<ClientLogger> GetClientLogger();

}  // namespace ranvex::platform::rocketmq
