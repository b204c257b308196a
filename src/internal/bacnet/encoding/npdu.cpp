/*
 * Writes and reads the two outer headers of a BACnet/IP datagram: the four-octet BVLC header and
 * the NPDU header behind it. In the NPDU a control octet announces which optional fields follow,
 * so encoder and decoder must agree on both its bits and the field order: destination, source, hop
 * count, message type, vendor id. A decoder is moved through the layers in turn, each call leaving
 * the next layer unread.
 */
#include <algorithm>

#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::internal::bacnet::encoding {

namespace {
constexpr std::uint8_t kNetworkLayerMessage = 0x80, kDestinationSpecifier = 0x20, kSourceSpecifier = 0x08,
                       kExpectingReply = 0x04;
}

Result<> Encoder::BVLC(const encoding::BVLC& b) {
    // Length is written as given, so the caller must set it to Data plus four header octets: 12
    // octets of data need 16, sent as 00 10.
    write8(b.Type);
    write8(b.Function);
    write16(b.Length);
    writeBytes(b.Data);
    return result();
}

Result<> Decoder::BVLC(encoding::BVLC& b) {
    b.Type = read8();
    b.Function = read8();
    b.Length = read16();
    // The payload is not copied here; it stays in the decoder for the NPDU call.
    b.Data.clear();
    return result();
}

void Encoder::NPDU(const btypes::NPDU& n) {
    write8(n.Version);
    // Network 0 counts as no address. The flag and the field hang on the same bool, so they cannot
    // disagree.
    bool dest = n.Destination && n.Destination->Net != 0;
    bool src = n.Source && n.Source->Net != 0;
    std::uint8_t control = 0;
    if (n.IsNetworkLayerMessage) control |= kNetworkLayerMessage;
    if (n.ExpectingReply) control |= kExpectingReply;
    // Priority must be 0 to 3, since higher values would reach into the flag bits.
    control |= n.Priority;
    if (dest) control |= kDestinationSpecifier;
    if (src) control |= kSourceSpecifier;
    write8(control);
    // DLEN and SLEN give the count of octets that follow them, whatever the
    // record's Len says, so the header always parses.
    auto address = [this](const btypes::Address& a) {
        write16(a.Net);
        write8(static_cast<std::uint8_t>(std::min<std::size_t>(a.Adr.size(), 255)));
        writeBytes(std::span(a.Adr).first(std::min<std::size_t>(a.Adr.size(), 255)));
    };
    if (dest) address(*n.Destination);
    if (src) address(*n.Source);
    // The hop count belongs to the destination but comes after the source. Version 1 with
    // destination network 5, no Adr octets and hop count 255 is 01 20 00 05 00 FF.
    if (dest) write8(n.HopCount);
    if (n.IsNetworkLayerMessage) {
        write8(n.NetworkLayerMessageType);
        if (n.NetworkLayerMessageType >= 0x80) write16(n.VendorId);
    }
}

void Decoder::Address(btypes::Address& a) {
    a.Net = read16();
    a.Len = read8();
    a.Adr = readBytes(a.Len);
}

// Pass a fresh record: an address whose control bit is clear keeps its former content. The
// returned list holds the networks a router announced, and is empty for other messages.
Result<std::vector<btypes::Address>> Decoder::NPDU(btypes::NPDU& n) {
    std::vector<btypes::Address> routers;
    n.Version = read8();
    std::uint8_t control = read8();
    n.ExpectingReply = control & kExpectingReply;
    n.IsNetworkLayerMessage = control & kNetworkLayerMessage;
    n.Priority = control & 0x03;
    if (control & kDestinationSpecifier) {
        n.Destination.emplace();
        Address(*n.Destination);
    }
    if (control & kSourceSpecifier) {
        n.Source.emplace();
        Address(*n.Source);
    }
    n.HopCount = (control & kDestinationSpecifier) ? read8() : 0;
    if (n.IsNetworkLayerMessage) {
        n.NetworkLayerMessageType = read8();
        if (n.NetworkLayerMessageType >= 0x80) n.VendorId = read16();
        if (n.NetworkLayerMessageType == ndpu::NetworkIs) {
            n.Source.emplace();
            n.Source->Net = read16();
        } else if (n.NetworkLayerMessageType == ndpu::IamRouterToNetwork) {
            n.Source.emplace();
            // Source serves as scratch space and ends up with the last number read. Networks 2, 3,
            // 2 give two entries, while a stray last octet makes the whole call fail.
            while (!err_ && len() > 0) {
                n.Source->Net = read16();
                if (err_) break;
                bool seen = std::any_of(routers.begin(), routers.end(),
                                        [&](const btypes::Address& a) { return a.Net == n.Source->Net; });
                if (!seen) routers.push_back(*n.Source);
            }
        }
    }
    if (err_) return Fail(*err_);
    return routers;
}

}  // namespace ranvex::internal::bacnet::encoding
