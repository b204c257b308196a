/*
 * Turns messages into one send request for the broker and its answer back into one result per
 * message. BuildSendRequest validates the messages and lays out body, properties and header;
 * SetAttemptFields then adds the queue and birth time, which differ per attempt, so one built
 * request can serve several attempts. Once an answer is in, MeaningOf classifies its code,
 * ResultOf reads the position of a stored send, and SplitResult spreads that over the messages of
 * a batch. The functions share only constant tables, and the batch flag chosen while building must
 * accompany the request, since it decides the header's field names.
 */
#include "platform/rocketmq/send_request.h"

#include <iterator>

#include "platform/text/ascii.h"

namespace ranvex::platform::rocketmq {
namespace {

constexpr char kNameValueSeparator = '\x01';
constexpr char kPropertySeparator = '\x02';

// The fields of a send's header: their names in SEND_MESSAGE's header and the short ones of
// the second send header, which SEND_BATCH_MESSAGE must use.
enum class SendField {
    Group, Topic, DefaultTopic, DefaultTopicQueueNums, QueueId, SysFlag, BornTimestamp, Flag, Properties,
    ReconsumeTimes, UnitMode, Batch,
};
struct SendFieldNames {
    const char* name;
    const char* shortName;
};
// Indexed by SendField, so the rows must stand in the enum's order. The assertion below compares
// only the counts: a row added on one side fails to compile, but two swapped rows would not, and
// values would travel under each other's names.
constexpr SendFieldNames kSendFields[] = {
    {"producerGroup", "a"}, {"topic", "b"},   {"defaultTopic", "c"},  {"defaultTopicQueueNums", "d"},
    {"queueId", "e"},       {"sysFlag", "f"}, {"bornTimestamp", "g"}, {"flag", "h"},
    {"properties", "i"},    {"reconsumeTimes", "j"}, {"unitMode", "k"}, {"batch", "m"},
};
static_assert(std::size(kSendFields) == static_cast<std::size_t>(SendField::Batch) + 1);

std::string fieldName(bool batch, SendField f) {
    const auto& names = kSendFields[static_cast<int>(f)];
    return batch ? names.shortName : names.name;
}

constexpr AnswerCode kAnswerCodes[] = {
    {kSuccess, AnswerMeaning::Stored, SendStatus::SendOk},
    {10, AnswerMeaning::Stored, SendStatus::FlushDiskTimeout},
    {11, AnswerMeaning::Stored, SendStatus::SlaveNotAvailable},
    {12, AnswerMeaning::Stored, SendStatus::FlushSlaveTimeout},
    {1, AnswerMeaning::Retry, {}},             // SYSTEM_ERROR
    {2, AnswerMeaning::RetryAfterPause, {}},   // SYSTEM_BUSY
    {14, AnswerMeaning::Retry, {}},            // SERVICE_NOT_AVAILABLE
    {16, AnswerMeaning::Retry, {}},            // NO_PERMISSION
    {kTopicNotExist, AnswerMeaning::Retry, {}},
    {204, AnswerMeaning::Retry, {}},           // NO_BUYER_ID
    {205, AnswerMeaning::Retry, {}},           // NOT_IN_CURRENT_UNIT
};
// Shared by all unlisted codes, so its code is -1 and not the one the broker answered; a caller
// that reports the code must take it from the answer.
constexpr AnswerCode kRefusedCode{-1, AnswerMeaning::Refused, {}};

// The closing separator follows the last property too, which lets encoded lists be joined by plain
// appending, as BuildSendRequest does with user and system properties. Nothing is checked here.
void appendProperty(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += kNameValueSeparator;
    out += value;
    out += kPropertySeparator;
}

// One message of a batch as the broker decodes it: total size, magic code and body CRC
// (0: not checked), flag, the body and the properties, each behind its length.
void appendBatchEntry(std::string& out, const std::string& body, const std::string& props) {
    // Big-endian, highest byte first: 300 goes out as 00 00 01 2C.
    const auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    // The total counts its own four bytes: 22 fixed bytes plus body and properties, so a body of 5
    // and properties of 10 give 37.
    const std::size_t total = 4 + 4 + 4 + 4 + 4 + body.size() + 2 + props.size();
    put32(static_cast<std::uint32_t>(total));
    put32(0);
    put32(0);
    put32(0);
    put32(static_cast<std::uint32_t>(body.size()));
    out += body;
    // The length has two bytes here, unlike the body's four. The caller's FitsBatch check limits
    // it to 32511, which also leaves the sign bit clear.
    out.push_back(static_cast<char>((props.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(props.size() & 0xFF));
    out += props;
}

}  // namespace

Result<std::string> EncodeProperties(const std::vector<std::pair<std::string, std::string>>& props) {
    std::string out;
    for (const auto& [k, v] : props) {
        auto bad = [](const std::string& s) {
            return s.find(kNameValueSeparator) != std::string::npos || s.find(kPropertySeparator) != std::string::npos;
        };
        // Separators are refused because the encoding has no escape for them: one inside a value
        // would end it early and start another property. An empty value passes, and an empty list
        // encodes to an empty string.
        if (k.empty() || bad(k) || bad(v)) return Fail(ErrorKind::Invalid, "invalid message property \"" + k + "\"");
        appendProperty(out, k, v);
    }
    return out;
}

std::string SystemProperties(const std::string& uniqKey) {
    std::string out;
    appendProperty(out, "UNIQ_KEY", uniqKey);
    appendProperty(out, "WAIT", "true");
    return out;
}

// A single message keeps its raw body and puts its properties in the header; several become
// entries in the body, each with its own properties. The first unsuitable message fails the whole
// request. The pointers must not be null.
Result<SendRequest> BuildSendRequest(const std::string& group, const std::vector<const Message*>& msgs) {
    if (msgs.empty()) return Fail(ErrorKind::Invalid, "nothing to send");
    const Message& first = *msgs.front();
    if (first.topic.empty()) return Fail(ErrorKind::Invalid, "message topic is empty");
    SendRequest out;
    out.batch = msgs.size() > 1;
    std::string props;
    for (const Message* m : msgs) {
        if (m->topic != first.topic) return Fail(ErrorKind::Invalid, "batch of several topics");
        // The joining of batch keys below also relies on this: an empty accumulated key means that
        // no message has been added yet.
        if (m->uniqKey.empty()) return Fail(ErrorKind::Invalid, "message without a unique key");
        auto p = EncodeProperties(m->properties);
        if (!p) return std::unexpected(p.error());
        *p += SystemProperties(m->uniqKey);
        if (!out.batch) {
            out.uniqKey = m->uniqKey;
            out.body = m->body;
            props = std::move(*p);
            break;
        }
        // The send queue batches only messages that fit; a batch never loses its others to one.
        if (!FitsBatch(p->size())) return Fail(ErrorKind::Invalid, "message properties too long for a batch");
        // Keys A and B become "A,B", in the order of the entries, which is how SplitResult matches
        // them to messages again.
        out.uniqKey += (out.uniqKey.empty() ? "" : ",") + m->uniqKey;
        appendBatchEntry(out.body, m->body, *p);
    }
    // A batch's own properties: WAIT, as its messages have it.
    if (out.batch) {
        props.clear();
        appendProperty(props, "WAIT", "true");
    }
    out.req.code = out.batch ? kSendBatchMessage : kSendMessage;
    const auto name = [batch = out.batch](SendField f) { return fieldName(batch, f); };
    out.req.extFields = {
        {name(SendField::Group), group},
        {name(SendField::Topic), first.topic},
        {name(SendField::DefaultTopic), kDefaultTopic},
        {name(SendField::DefaultTopicQueueNums), std::to_string(kDefaultTopicQueueNums)},
        {name(SendField::SysFlag), "0"},
        {name(SendField::Flag), "0"},
        {name(SendField::Properties), std::move(props)},
        {name(SendField::ReconsumeTimes), "0"},
        {name(SendField::UnitMode), "false"},
        {name(SendField::Batch), out.batch ? "true" : "false"},
    };
    return out;
}

// Assigns by name, so calling it again replaces the previous attempt's values. The flag must be
// the request's own: queue 3 goes under "e" for a batch and under "queueId" otherwise.
void SetAttemptFields(RemotingCommand& req, bool batch, int queueId, int64_t bornMillis) {
    req.extFields[fieldName(batch, SendField::QueueId)] = std::to_string(queueId);
    req.extFields[fieldName(batch, SendField::BornTimestamp)] = std::to_string(bornMillis);
}

// The returned row has static lifetime, so callers may keep the reference.
const AnswerCode& MeaningOf(int code) {
    for (const auto& a : kAnswerCodes) {
        if (a.code == code) return a;
    }
    return kRefusedCode;
}

SendResult ResultOf(const RemotingCommand& answer, const MessageQueue& mq, const std::string& uniqKey, SendStatus status) {
    SendResult r;
    r.status = status;
    r.msgId = uniqKey;
    r.brokerName = mq.brokerName;
    r.queueId = mq.queueId;
    auto field = [&](const char* k) {
        auto it = answer.extFields.find(k);
        return it == answer.extFields.end() ? std::string() : it->second;
    };
    // The broker's msgId is stored as offsetMsgId, while the result's msgId stays the key made on
    // the sending side.
    r.offsetMsgId = field("msgId");
    try {
        // The queue chosen for the attempt stands unless the broker names another. Parsing stops
        // at the first value that throws, so a malformed queueId also leaves the offset unread.
        if (auto q = field("queueId"); !q.empty()) r.queueId = std::stoi(q);
        if (auto o = field("queueOffset"); !o.empty()) r.queueOffset = std::stoll(o);
    } catch (const std::exception&) {
        // The message is stored; a malformed position is only not reported.
    }
    return r;
}

std::vector<SendResult> SplitResult(const SendResult& r, std::size_t n) {
    // A single result is returned untouched, so a comma inside its key does not split it.
    if (n == 1) return {r};
    const auto split = [n](const std::string& joined) {
        auto parts = text::SplitAll(joined, ',');
        // When the parts don't match the messages one to one, each message gets the whole joined
        // string instead of a wrongly assigned id: "a,b" for three messages gives "a,b" three
        // times.
        if (parts.size() != n) parts.assign(n, joined);
        return parts;
    };
    const auto keys = split(r.msgId), ids = split(r.offsetMsgId);
    std::vector<SendResult> out(n, r);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].msgId = keys[i];
        out[i].offsetMsgId = ids[i];
        // With an answered offset of 100, three messages get 100, 101 and 102.
        out[i].queueOffset = r.queueOffset + static_cast<int64_t>(i);
    }
    return out;
}

}  // namespace ranvex::platform::rocketmq
