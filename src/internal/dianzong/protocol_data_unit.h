#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace ranvex::internal::dianzong {

// The contents of one PowerBus frame.
struct ProtocolDataUnit {
    std::string Version;    // VER
    std::uint8_t Address = 0;  // ADR
    std::string Cid1;       // CID1, the equipment type code
    std::string Cid2;       // CID2 of a request, RTN of an answer
    std::string CommdInfo;  // INFO of a request; empty in a decoded answer
    std::string Data;       // INFO characters of a decoded answer, as received; empty in a request

    bool operator==(const ProtocolDataUnit&) const = default;
};

// The return code of an answer that is not "00".
struct DianzongError {
    std::string Cid2;
    std::string Error() const;
};

// The text of a return code ("正常" for "00").
std::string ReturnCodeText(const std::string& rtn);

// A failure of the PowerBus stack. The answer is kept when it was read and decoded
// but did not match the request or carried a return code other than "00"; rtn is
// set for the latter. Kinds: Invalid (request refused by Encode), Protocol (frame
// checks, answer mismatch, return code), Timeout (no complete answer in time), and
// the serial port's own kinds.
struct Failure : Error {
    std::optional<ProtocolDataUnit> answer;
    std::optional<DianzongError> rtn;

    Failure() = default;
    Failure(ErrorKind k, std::string m) : Error(k, std::move(m)) {}
    explicit Failure(const Error& e) : Error(e) {}
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

enum class LogLevel { Info, Error };
using LinkLogger = std::function<void(LogLevel, const std::string&)>;

}  // namespace ranvex::internal::dianzong
