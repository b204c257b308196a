#pragma once

// Shared parts of the link harnesses (modbus_link_tcp, modbus_link_rtu,
// modbus_link_ascii): the input layout, an independent builder and reader of the
// three framings, and the checks every answer of the client must pass.
//
// Input layout:
//   byte 0     request: 0 read coils, 1 read discrete inputs, 2 read holding
//              registers, 3 read input registers, 4 write single coil, 5 write
//              single register, 6 write multiple coils, 7 write multiple registers
//   byte 1     slave id
//   bytes 2-3  start address
//   bytes 4-5  quantity (reads, multiple writes; reduced to a little past the
//              allowed range) or value (single writes)
//   byte 6     flags: low four bits 0001: the TCP peer keeps the connection open
//              after its answer (else it closes it); bit 1: a single-coil value is
//              taken raw
//   byte 7     number of value bytes of a multiple write, which follow
//   then       the peer's answer in chunks: a pause byte (x % 16: 1 200 us, 2 1 ms,
//              3 3 ms; 0xFF past the link's time-out; else none), a length byte
//              and up to that many bytes, repeated. On TCP, with flags bit 2, the
//              first chunk whose pause byte is 0xFE and those after it answer a
//              second request sent on the same connection.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/modbus/client.h"

namespace ranvex::fuzz::link {

namespace mb = internal::modbus;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

enum class Framing { Rtu, Ascii, Tcp };

[[noreturn]] inline void Violation(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "link invariant broken: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) Violation(what, detail);
}

struct Chunk {
    std::chrono::microseconds pause{0};
    bool beyondTimeout = false;  // the pause outlasts the link's read time-out
    Bytes bytes;
};

struct Case {
    std::uint8_t op = 0;
    std::uint8_t function = 0;
    std::uint8_t slave = 0;
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;  // or the value of a single write
    Bytes values;
    bool keepOpen = false;
    std::vector<Chunk> chunks;

    std::size_t split = SIZE_MAX;  // first chunk answering a second request (TCP)

    // The bytes of chunks [from, to).
    Bytes Stream(std::size_t from = 0, std::size_t to = SIZE_MAX) const {
        Bytes out;
        for (std::size_t i = from; i < std::min(to, chunks.size()); ++i)
            out.insert(out.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
        return out;
    }
    bool IsRead() const { return op < 4; }
};

constexpr std::uint8_t kFunctions[8] = {1, 2, 3, 4, 5, 6, 15, 16};
constexpr std::uint16_t kMaxQuantity[8] = {2000, 2000, 125, 125, 0, 0, 1968, 123};
constexpr std::size_t kMaxChunks = 24;
constexpr std::size_t kMaxStream = 1100;

inline bool Parse(const std::uint8_t* data, std::size_t size, Case& c) {
    if (size < 8) return false;
    c.op = data[0] % 8;
    c.function = kFunctions[c.op];
    c.slave = data[1];
    c.address = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    const std::uint16_t raw = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
    const std::uint8_t flags = data[6];
    c.keepOpen = (flags & 0x0F) == 0x01;  // rare: a short answer then costs the whole time-out
    if (kMaxQuantity[c.op] != 0) {
        // 0 and max + 1 stay reachable, so the argument checks are exercised too.
        c.quantity = static_cast<std::uint16_t>(raw % (kMaxQuantity[c.op] + 2));
    } else if (c.op == 4 && !(flags & 2)) {
        c.quantity = (raw & 1) ? 0xFF00 : 0x0000;
    } else {
        c.quantity = raw;
    }
    std::size_t at = 8;
    const std::size_t n = std::min<std::size_t>(data[7], size - at);
    if (c.op >= 6) c.values.assign(data + at, data + at + n);
    if (c.op >= 6) at += n;
    std::size_t total = 0;
    while (at < size && c.chunks.size() < kMaxChunks && total < kMaxStream) {
        Chunk k;
        const std::uint8_t p = data[at++];
        if (p == 0xFE && c.split == SIZE_MAX) c.split = c.chunks.size();
        // Mostly none, so that an input costs little; 0xFF outlasts the time-out.
        if (p == 0xFF)
            k.beyondTimeout = true;
        else if (p % 16 == 1)
            k.pause = 200us;
        else if (p % 16 == 2)
            k.pause = 1ms;
        else if (p % 16 == 3)
            k.pause = 3ms;
        if (at >= size) break;
        const std::size_t want = data[at++];
        std::size_t len = std::min(want, size - at);
        len = std::min(len, kMaxStream - total);
        k.bytes.assign(data + at, data + at + len);
        at += len;
        total += len;
        c.chunks.push_back(std::move(k));
    }
    return true;
}

// ---- The framings, written from the protocol, not from the product's packagers.

inline std::uint16_t Crc16(std::span<const std::uint8_t> b) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t x : b) {
        crc ^= x;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Function code and data of the request, or false when the client must refuse it.
inline bool RequestPdu(const Case& c, Framing f, Bytes& pdu) {
    pdu = {c.function};
    put16(pdu, c.address);
    if (c.IsRead() || c.op >= 6)
        if (c.quantity < 1 || c.quantity > kMaxQuantity[c.op]) return false;
    if (c.op == 4 && c.quantity != 0xFF00 && c.quantity != 0) return false;
    put16(pdu, c.quantity);
    if (c.op >= 6) {
        pdu.push_back(static_cast<std::uint8_t>(c.values.size()));
        pdu.insert(pdu.end(), c.values.begin(), c.values.end());
    }
    const std::size_t dataLen = pdu.size() - 1;
    switch (f) {
        case Framing::Rtu: return dataLen + 4 <= 256;
        case Framing::Ascii: return 9 + 2 * dataLen <= 513;
        case Framing::Tcp: return 8 + dataLen <= 260;
    }
    return false;
}

inline Bytes Frame(Framing f, std::uint8_t slave, const Bytes& pdu, std::uint16_t tid = 1) {
    Bytes out;
    switch (f) {
        case Framing::Rtu: {
            out.push_back(slave);
            out.insert(out.end(), pdu.begin(), pdu.end());
            const std::uint16_t crc = Crc16(out);
            out.push_back(static_cast<std::uint8_t>(crc));
            out.push_back(static_cast<std::uint8_t>(crc >> 8));
            break;
        }
        case Framing::Ascii: {
            static constexpr char hex[] = "0123456789ABCDEF";
            std::uint8_t sum = slave;
            out.push_back(':');
            out.push_back(hex[slave >> 4]);
            out.push_back(hex[slave & 15]);
            for (std::uint8_t b : pdu) {
                sum = static_cast<std::uint8_t>(sum + b);
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
            }
            const std::uint8_t lrc = static_cast<std::uint8_t>(-sum);
            out.push_back(hex[lrc >> 4]);
            out.push_back(hex[lrc & 15]);
            out.push_back('\r');
            out.push_back('\n');
            break;
        }
        case Framing::Tcp:
            put16(out, tid);
            put16(out, 0);
            put16(out, static_cast<std::uint16_t>(pdu.size() + 1));
            out.push_back(slave);
            out.insert(out.end(), pdu.begin(), pdu.end());
            break;
    }
    return out;
}

inline int hexDigit(std::uint8_t ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Reads s as exactly one frame of framing f from slave (to the request of
// transaction tid on TCP); pdu gets function code and data.
inline bool ReadFrame(Framing f, std::span<const std::uint8_t> s, std::uint8_t slave, Bytes& pdu,
                      std::uint16_t tid = 1) {
    switch (f) {
        case Framing::Rtu: {
            if (s.size() < 4 || s[0] != slave) return false;
            const std::uint16_t crc = Crc16(s.first(s.size() - 2));
            if ((s[s.size() - 2] | s[s.size() - 1] << 8) != crc) return false;
            pdu.assign(s.begin() + 1, s.end() - 2);
            return true;
        }
        case Framing::Ascii: {
            if (s.size() < 9 || s.size() % 2 != 1 || s[0] != ':' || s[s.size() - 2] != '\r' || s.back() != '\n')
                return false;
            Bytes b;
            for (std::size_t i = 1; i + 2 < s.size(); i += 2) {
                const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
                if (hi < 0 || lo < 0) return false;
                b.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
            }
            std::uint8_t sum = 0;
            for (std::uint8_t x : b) sum = static_cast<std::uint8_t>(sum + x);
            if (sum != 0 || b[0] != slave) return false;
            pdu.assign(b.begin() + 1, b.end() - 1);
            return true;
        }
        case Framing::Tcp: {
            if (s.size() < 8 || (s[0] << 8 | s[1]) != tid || s[2] != 0 || s[3] != 0 || s[6] != slave) return false;
            if (static_cast<std::size_t>(s[4] << 8 | s[5]) + 6 != s.size()) return false;
            pdu.assign(s.begin() + 7, s.end());
            return true;
        }
    }
    return false;
}

// The payload the client must hand back for an answer pdu to c, or false when it
// must refuse it.
inline bool Payload(const Case& c, const Bytes& pdu, Bytes& out) {
    if (pdu.size() < 2 || pdu[0] != c.function) return false;
    if (c.IsRead()) {
        if (pdu[1] != pdu.size() - 2) return false;
        out.assign(pdu.begin() + 2, pdu.end());
        return true;
    }
    if (pdu.size() != 5) return false;
    if ((pdu[1] << 8 | pdu[2]) != c.address || (pdu[3] << 8 | pdu[4]) != c.quantity) return false;
    out.assign(pdu.begin() + 3, pdu.end());
    return true;
}

// Bytes an RTU link waits for after a request of function fn for q items.
inline std::size_t RtuExpected(const Case& c) {
    switch (c.function) {
        case 1:
        case 2: return 5 + (c.quantity + 7) / 8;
        case 3:
        case 4: return 5 + 2 * static_cast<std::size_t>(c.quantity);
        default: return 8;
    }
}

inline std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char buf[4];
    for (std::uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

inline mb::Outcome<Bytes> Call(mb::client& cl, const Case& c) {
    switch (c.op) {
        case 0: return cl.ReadCoils(c.slave, c.address, c.quantity);
        case 1: return cl.ReadDiscreteInputs(c.slave, c.address, c.quantity);
        case 2: return cl.ReadHoldingRegisters(c.slave, c.address, c.quantity);
        case 3: return cl.ReadInputRegisters(c.slave, c.address, c.quantity);
        case 4: return cl.WriteSingleCoil(c.slave, c.address, c.quantity);
        case 5: return cl.WriteSingleRegister(c.slave, c.address, c.quantity);
        case 6: return cl.WriteMultipleCoils(c.slave, c.address, c.quantity, c.values);
        default: return cl.WriteMultipleRegisters(c.slave, c.address, c.quantity, c.values);
    }
}

// What the client answered, against what the peer sent (stream) to a request
// the client was allowed to send.
// peerLate: the peer began its answer too late for the link to wait for it (a loaded machine).
inline void CheckAnswer(Framing f, const Case& c, const Bytes& stream, const mb::Outcome<Bytes>& r,
                        bool peerLate = false) {
    if (r) {
        // Some leading part of the stream must be one frame that answers this
        // request, and the result must be exactly its payload.
        const std::size_t limit = std::min<std::size_t>(stream.size(), f == Framing::Ascii ? 513 : 260);
        for (std::size_t len = 4; len <= limit; ++len) {
            Bytes pdu, want;
            if (ReadFrame(f, std::span(stream).first(len), c.slave, pdu) && Payload(c, pdu, want) && want == *r) return;
        }
        Violation("accepted an answer no frame of the stream carries", "result " + hex(*r) + " stream " + hex(stream));
    }
    const mb::Failure& e = r.error();
    Check(e.source != mb::Source::Argument, "a sendable request was refused", e.message);
    if (e.exception) Check(e.exception->FunctionCode != c.function, "an exception carries the request's function");

    // A stream that is exactly one sound answer must be taken, unless the
    // pauses made the link give up.
    Bytes pdu, want;
    if (!ReadFrame(f, stream, c.slave, pdu)) return;
    // An ASCII frame ends at its line end or the read time-out, so a frame in
    // several writes may be cut by a stalled peer; only one write is held to it.
    bool late = peerLate || (f == Framing::Ascii && c.chunks.size() != 1);
    for (const auto& k : c.chunks) late |= k.beyondTimeout;
    const bool timedOut = e.kind == ErrorKind::Timeout;
    // RTU frames end by their expected length, ASCII and TCP frames by their buffers.
    const bool fits = f == Framing::Rtu     ? stream.size() == RtuExpected(c)
                      : f == Framing::Ascii ? stream.size() <= 513
                                            : stream.size() <= 260;
    if (Payload(c, pdu, want) && fits && !late)
        Check(timedOut, "a sound answer was refused", e.message + " stream " + hex(stream));
    if (pdu.size() == 2 && pdu[0] == (c.function | 0x80) && !late)
        Check(timedOut || (e.exception && e.exception->ExceptionCode == pdu[1]),
              "an exception answer was not reported as one", e.message);
}

// Reads exactly n bytes from fd within limit; fewer when the time passes or the
// stream ends.
inline Bytes ReadExactly(int fd, std::size_t n, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[1024];
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Discards what is waiting on fd without blocking.
inline void Drain(int fd) {
    std::uint8_t buf[1024];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        if (::read(fd, buf, sizeof buf) <= 0) return;
    }
}

inline void WriteAll(int fd, std::span<const std::uint8_t> b) {
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;  // the other side went away
        }
        done += static_cast<std::size_t>(n);
    }
}

// Plays chunks [from, to) of c onto fd; timeout is the link's read time-out. firstByte, when
// given, receives the time just before the first byte was written.
inline void PlayAnswer(int fd, const Case& c, std::chrono::milliseconds timeout, std::size_t from = 0,
                       std::size_t to = SIZE_MAX, std::chrono::steady_clock::time_point* firstByte = nullptr) {
    for (std::size_t i = from; i < std::min(to, c.chunks.size()); ++i) {
        const Chunk& k = c.chunks[i];
        if (k.beyondTimeout)
            std::this_thread::sleep_for(timeout + 10ms);
        else if (k.pause.count() > 0)
            std::this_thread::sleep_for(k.pause);
        if (firstByte && !k.bytes.empty()) {
            *firstByte = std::chrono::steady_clock::now();
            firstByte = nullptr;
        }
        WriteAll(fd, k.bytes);
    }
}

}  // namespace ranvex::fuzz::link
