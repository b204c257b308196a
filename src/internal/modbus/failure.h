#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::internal::modbus {

// Where a failure arose, so the caller can tell a slave's refusal from a broken link.
enum class Source {
    Argument,  // refused before anything was sent
    Frame,     // a frame failed its checks (length, check sum, ids, payload)
    Slave,     // the slave answered with an exception
    Serial,    // the serial port (open, read, write, "serial: timeout")
    Network,   // the TCP connection (connect, read, write, time-out)
};

// An exception answer of a slave.
struct ModbusError {
    std::uint8_t FunctionCode = 0;  // of the answer, high bit included
    std::uint8_t ExceptionCode = 0;
    std::string Text() const;
};

// The name of an exception code ("unknown" for codes without one).
std::string_view ExceptionName(std::uint8_t code);

// A TCP answer carrying another transaction id than its request.
struct TranIdError {
    std::uint16_t ReqTranId = 0;
    std::uint16_t ResTranId = 0;
    std::string Text() const;
};

// A failure of the Modbus stack: the kind and text of every error, the source,
// and the detail of the two errors callers look into. What occurs:
//   Argument/Invalid   quantity, coil state or frame size refused; nothing sent
//   Frame/Protocol     length, check sum, id or payload checks; tranId set for a
//                      transaction id mismatch
//   Slave/Protocol     exception answer; exception set
//   Serial/Timeout     "serial: timeout" (no answer, or an answer cut short)
//   Serial/Busy        port held by another process
//   Serial/Closed      port closed, or the device went away
//   Serial/NotFound, Io, Invalid, Read, Write   other port failures
//   Network/Connect    connection refused or unreachable
//   Network/Timeout    connect, read or write time-out
//   Network/Read, Write   other socket failures, the peer ending the stream (Read)
struct Failure : Error {
    Source source = Source::Frame;
    std::optional<ModbusError> exception;  // set for Source::Slave
    std::optional<TranIdError> tranId;     // set for a transaction id mismatch
    std::vector<std::uint8_t> data;        // bytes still handed back with the failure

    Failure() = default;
    Failure(Source s, ErrorKind k, std::string m) : Error(k, std::move(m)), source(s) {}
    Failure(Source s, const Error& e) : Error(e), source(s) {}
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Fault(Source s, ErrorKind k, std::string m) {
    return std::unexpected<Failure>(Failure(s, k, std::move(m)));
}
inline std::unexpected<Failure> Fault(Source s, const Error& e) { return std::unexpected<Failure>(Failure(s, e)); }
inline std::unexpected<Failure> Fault(Failure f) { return std::unexpected<Failure>(std::move(f)); }

}  // namespace ranvex::internal::modbus
