// Modbus RTU link: one request of the client through RTUClientHandler on a
// pseudo-terminal whose other side answers with the input's bytes, in chunks
// with pauses. Input layout: modbus_link.h.
#include <memory>

#include "modbus_link_serial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ranvex::fuzz::link;
    static Pty pty;
    static auto handler = [] {
        auto h = std::make_unique<mb::RTUClientHandler>(pty.name);
        h->BaudRate = 115200;
        h->Timeout = kSerialTimeout;
        return h;
    }();
    return RunSerial(Framing::Rtu, *handler, pty, data, size);
}
