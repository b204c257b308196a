#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/rocketmq/producer.h"
#include "platform/rocketmq/remoting_command.h"
#include "platform/rocketmq/route.h"

// What goes on the wire for a send and what its answer means: the message properties, the
// batch encoding, the send header and the answer codes.
namespace ranvex::platform::rocketmq {

inline constexpr const char* kDefaultTopic = "TBW102";
inline constexpr int kDefaultTopicQueueNums = 4;

// A stored message's properties stand behind a signed 16-bit length. The broker adds its own
// to each message of a batch before it stores it, so a batched message keeps this much room.
inline constexpr std::size_t kMaxPropertiesLength = 32767;
inline constexpr std::size_t kBrokerPropertiesRoom = 256;

// The user properties as they travel ("name\x01value\x02" each); fails with Invalid on an
// empty name or a separator inside a name or value.
Result<std::string> EncodeProperties(const std::vector<std::pair<std::string, std::string>>& props);

// The properties the producer adds to each message: its unique key and WAIT.
std::string SystemProperties(const std::string& uniqKey);

// Whether a message whose properties (user and system) take this many bytes may go in a
// batch; one that may not is sent alone, where the broker checks it itself.
inline bool FitsBatch(std::size_t propertiesLength) {
    return propertiesLength <= kMaxPropertiesLength - kBrokerPropertiesRoom;
}

// One send of one message, or of several of one topic as a batch: the request without the
// fields of an attempt (queue, birth time), its body, and the messages' keys (of a batch
// joined by ","). Each message must have its unique key.
struct SendRequest {
    RemotingCommand req;
    std::string body;
    std::string uniqKey;
    bool batch = false;
};
Result<SendRequest> BuildSendRequest(const std::string& group, const std::vector<const Message*>& msgs);

// Sets the fields of one attempt on a copy of the request.
void SetAttemptFields(RemotingCommand& req, bool batch, int queueId, int64_t bornMillis);

// What an answer to a send means for the message.
enum class AnswerMeaning {
    Stored,           // taken, with a status
    Retry,            // not taken; another attempt, on another broker where there is one, may take it
    RetryAfterPause,  // the broker is busy: another attempt after a pause
    Refused,          // not taken, and no attempt would be: the send fails at once
};
struct AnswerCode {
    int code;
    AnswerMeaning meaning;
    SendStatus status;  // of Stored
};
// The row of an answer code; codes not listed are refused, MESSAGE_ILLEGAL (13) among them.
const AnswerCode& MeaningOf(int code);

// The result of a stored send as the broker answered it.
SendResult ResultOf(const RemotingCommand& answer, const MessageQueue& mq, const std::string& uniqKey, SendStatus status);

// The result of each message of a send of n: a batch's ids are joined by ",", its messages
// stored one after another from the answered offset.
std::vector<SendResult> SplitResult(const SendResult& r, std::size_t n);

}  // namespace ranvex::platform::rocketmq
