/*
 * Turns a remoting command into the bytes of a frame and back. Encoding writes a JSON header and
 * then the raw body, behind two big-endian words: the length of all that follows, then the header
 * type and length. Decoding starts at the second word, so the reader must strip the leading length
 * first. The high byte of that word picks the JSON or the compact header decoder, and whatever
 * lies behind the header becomes the body. Malformed input comes back as a Protocol failure.
 */
#include "platform/rocketmq/remoting_command.h"

#include <nlohmann/json.hpp>

namespace ranvex::platform::rocketmq {
namespace {

constexpr int kClientVersion = 317;

void putU32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Does no bounds check: the caller must have made sure that four bytes lie at `at`.
uint32_t getU32(std::span<const char> b, size_t at) {
    // Through unsigned char first, as a signed char 0x80 would widen to 0xFFFFFF80 and spoil the
    // higher bytes.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

uint16_t getU16(std::span<const char> b, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
    return static_cast<uint16_t>((u(0) << 8) | u(1));
}

// Fields a server writes as numbers or texts; both are taken.
std::string jsonText(const nlohmann::json& v) {
    // Taken as it is, since dump() would put quotes around it.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// A missing key, a fraction, a boolean or a text that is no number all give 0. A text needs only
// to begin with digits: "12a" gives 12.
int jsonInt(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) {
        try {
            return std::stoi(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Deepest nesting a header may hold: a value of extFields is written back as JSON text, by a
// recursive walk.
constexpr int kMaxHeaderDepth = 64;

// True when the arrays and objects of the JSON text nest at most `limit` deep.
bool nestingWithin(std::string_view text, int limit) {
    // Only depth is counted; mismatched brackets are left for the parser to refuse.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and brackets behind
            // it stay uncounted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

Result<RemotingCommand> decodeJsonHeader(std::string_view text) {
    if (!nestingWithin(text, kMaxHeaderDepth)) return Fail(ErrorKind::Protocol, "malformed remoting header");
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(ErrorKind::Protocol, "malformed remoting header");
    RemotingCommand cmd;
    cmd.code = jsonInt(j, "code");
    cmd.version = jsonInt(j, "version");
    cmd.opaque = jsonInt(j, "opaque");
    cmd.flag = jsonInt(j, "flag");
    if (auto it = j.find("language"); it != j.end()) cmd.language = jsonText(*it);
    if (auto it = j.find("remark"); it != j.end()) cmd.remark = jsonText(*it);
    if (auto it = j.find("extFields"); it != j.end() && it->is_object()) {
        for (const auto& [k, v] : it->items()) cmd.extFields[k] = jsonText(v);
    }
    return cmd;
}

// Compact form: code(2) language(1) version(2) opaque(4) flag(4) remark(4+n) ext(4+n of key(2+n) value(4+n)).
Result<RemotingCommand> decodeBinaryHeader(std::span<const char> h) {
    auto bad = [] { return Fail(ErrorKind::Protocol, "malformed remoting header"); };
    // 13 bytes of fixed fields and the 4 of the remark length, so the reads up to there need no
    // further check.
    if (h.size() < 17) return bad();
    RemotingCommand cmd;
    // The signed cast keeps negative codes: 0xFFFF reads as -1, not 65535.
    cmd.code = static_cast<int16_t>(getU16(h, 0));
    cmd.language = std::to_string(static_cast<unsigned char>(h[2]));
    cmd.version = static_cast<int16_t>(getU16(h, 3));
    cmd.opaque = static_cast<int32_t>(getU32(h, 5));
    cmd.flag = static_cast<int32_t>(getU32(h, 9));
    size_t at = 13;
    uint32_t remarkLen = getU32(h, at);
    at += 4;
    // Each length is compared with what remains; `at` never passes the end, so the subtraction
    // cannot wrap.
    if (remarkLen > h.size() - at) return bad();
    cmd.remark.assign(h.data() + at, remarkLen);
    at += remarkLen;
    if (h.size() - at < 4) return bad();
    uint32_t extLen = getU32(h, at);
    at += 4;
    if (extLen > h.size() - at) return bad();
    size_t end = at + extLen;
    // Entries are bounded by the end of the ext block, not of the header. A repeated key keeps its
    // last value.
    while (at < end) {
        if (end - at < 2) return bad();
        uint16_t kl = getU16(h, at);
        at += 2;
        if (kl > end - at) return bad();
        std::string key(h.data() + at, kl);
        at += kl;
        if (end - at < 4) return bad();
        uint32_t vl = getU32(h, at);
        at += 4;
        if (vl > end - at) return bad();
        cmd.extFields[std::move(key)] = std::string(h.data() + at, vl);
        at += vl;
    }
    return cmd;
}

}  // namespace

std::string EncodeFrame(const RemotingCommand& cmd) {
    nlohmann::json h = nlohmann::json::object();
    h["code"] = cmd.code;
    h["language"] = cmd.language;
    h["version"] = cmd.version != 0 ? cmd.version : kClientVersion;
    h["opaque"] = cmd.opaque;
    h["flag"] = cmd.flag;
    h["remark"] = cmd.remark;
    h["extFields"] = cmd.extFields;
    h["serializeTypeCurrentRPC"] = "JSON";
    // Invalid UTF-8 in a text is replaced, where the default handler would throw.
    std::string header = h.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(8 + header.size() + cmd.body.size());
    // The length leaves out its own 4 bytes: a header of 100 and a body of 20 give 124, in a frame
    // of 128 bytes.
    putU32(out, static_cast<uint32_t>(4 + header.size() + cmd.body.size()));
    putU32(out, static_cast<uint32_t>(header.size()) & 0x00FFFFFFu);  // high byte 0: JSON
    out += header;
    out += cmd.body;
    return out;
}

Result<RemotingCommand> DecodeFrame(std::span<const char> frame) {
    if (frame.size() < 4) return Fail(ErrorKind::Protocol, "remoting frame too short");
    uint32_t word = getU32(frame, 0);
    uint32_t type = word >> 24;
    // For example, 0x01000020 means type 1 with a header of 32 bytes.
    uint32_t headerLen = word & 0x00FFFFFFu;
    if (headerLen > frame.size() - 4) return Fail(ErrorKind::Protocol, "remoting header length beyond frame");
    auto header = frame.subspan(4, headerLen);
    Result<RemotingCommand> cmd;
    if (type == 0) {
        cmd = decodeJsonHeader(std::string_view(header.data(), header.size()));
    } else if (type == 1) {
        cmd = decodeBinaryHeader(header);
    } else {
        return Fail(ErrorKind::Protocol, "unknown remoting serialisation type " + std::to_string(type));
    }
    if (!cmd) return cmd;
    cmd->body.assign(frame.data() + 4 + headerLen, frame.size() - 4 - headerLen);
    return cmd;
}

}  // namespace ranvex::platform::rocketmq
