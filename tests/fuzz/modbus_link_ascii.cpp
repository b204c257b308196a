// Modbus ASCII link: one request of the client through ASCIIClientHandler on a
// pseudo-terminal whose other side answers with the input's bytes, in chunks
// with pauses. Input layout: modbus_link.h.
#include "modbus_link_serial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ranvex::fuzz::link;
    return FuzzSerialLink<mb::ASCIIClientHandler>(Framing::Ascii, data, size);
}
