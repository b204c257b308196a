#pragma once

#include "internal/modbus/client_handler.h"

namespace ranvex::protocol::modbus {

// The instance's opened link as the device polls and the writes see it. The link is
// used by the instance loop's thread alone, so Lock and Unlock do nothing.
class ModbusHandler {
public:
    virtual ~ModbusHandler() = default;
    virtual internal::modbus::ClientHandler& GetHandler() = 0;
    virtual void Lock() {}
    virtual void Unlock() {}
};

// A ModbusHandler around one client handler of kind H.
template <class H>
class HandlerOf final : public ModbusHandler {
public:
    explicit HandlerOf(H& handler) : Handler(handler) {}
    internal::modbus::ClientHandler& GetHandler() override { return Handler; }
    H& Handler;
};

using RTUHandler = HandlerOf<internal::modbus::RTUClientHandler>;
using ASCIIHandler = HandlerOf<internal::modbus::ASCIIClientHandler>;
using TcpHandler = HandlerOf<internal::modbus::TCPClientHandler>;

}  // namespace ranvex::protocol::modbus
