#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/entities.h"
#include "protocol/protocol_device.h"

namespace ranvex::protocol::base {

class BaseDevice;

using DataSource = std::function<Result<DataMap>()>;

// The values of one push as a flat list, in the order they were added. Codes are views:
// the texts they name (a point row's code, a literal) must outlive the push.
class ChangeList {
public:
    using Entry = std::pair<std::string_view, std::string>;
    // An entry with the first 8 bytes of its code as a big-endian number (zeros past the
    // end), which orders most codes without reading them again.
    struct Keyed {
        std::uint64_t prefix;
        const Entry* entry;
    };

    void Reserve(std::size_t n) { entries_.reserve(n); }
    void Add(std::string_view code, std::string value) { entries_.emplace_back(code, std::move(value)); }
    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }
    const std::vector<Entry>& Entries() const { return entries_; }
    // The entries in code byte order with one per code, the last one added winning (as a
    // map assigned in the same order holds). No sort when the codes came in order.
    const std::vector<Keyed>& Ordered();

private:
    std::vector<Entry> entries_;
    std::vector<Keyed> ordered_;
};

// The pushes of one running device: the periodic push task, the change pushes and the
// continued pushes after a change, and the cycle-end push of "__TIME__". Reads the device's
// current row for its push settings.
//
// Each push makes its body and queues it (to the live sessions and the message queue) in one
// step under the device's push lock, so that the device's pushes, from whichever threads,
// reach the sessions and the queue in the order their bodies were made: a periodic body made
// from an older snapshot is never queued after a change made later. The periodic push holds
// the lock from its data source's call on, and the cycle-end push from its time on. Under the
// lock a push only takes short locks (the data map's, the live sessions', the producer's
// queue); a data source must take no lock that a caller of a push holds, and nothing under the
// lock pushes for the same device again.
class DevicePush {
public:
    explicit DevicePush(BaseDevice& device) : device_(device) {}
    DevicePush(const DevicePush&) = delete;
    DevicePush& operator=(const DevicePush&) = delete;

    Result<void> PushDataTask(DataSource source);
    void StopPush();
    // Stops the periodic push and waits for a push under way.
    void StopPushAndWait();
    void PushDataChange(const DataMap& changed);
    // PushDataChange of a list: the same push, without a map per data unit.
    void PushChangeList(ChangeList& changed);
    // The cycle-end push: "__TIME__" as the local time text of the device's clock, handed to
    // setTime, and the points whose continued push is due, read from `source`.
    void ResolveTimeAndContinuePush(const std::function<void(const std::string&)>& setTime, const DataSource& source);
    void PushData(const DataMap& data);
    void PushList(ChangeList& data);

private:
    struct PushTask;  // a periodic push on the shared I/O service's timers

    // The periodic push: the source's snapshot and its queuing, under pushMu_.
    void pushSnapshot(const DataSource& source);
    // The steps below run under pushMu_.
    void pushData(const DataMap& data);
    // The pushes with the row they were decided on: its push settings and codes.
    void pushList(const Device& row, ChangeList& data);
    // Sends `body` to the live sessions, and to the queue unless the push holds no value.
    void pushBody(const Device& row, std::string body, bool empty);
    // One queue message of the device's codes with `body`, when the device pushes to the queue.
    void pushToMq(const Device& row, std::string body);

    BaseDevice& device_;

    std::mutex pushTaskMu_;
    bool pushTaskFlag_ = false;              // guarded by pushTaskMu_
    std::shared_ptr<PushTask> cancelPush_;  // guarded by pushTaskMu_: the running task
    std::shared_ptr<PushTask> lastPush_;    // guarded by pushTaskMu_: the latest task, for StopPushAndWait

    // Held by every push from making its body through queuing it; never held together with
    // pushTaskMu_ or a task's own lock.
    std::mutex pushMu_;
    std::optional<std::unordered_map<std::string, std::int64_t>> continuePushCountMap_;  // guarded by pushMu_
};

// The push failure lines ("推送数据到MQ发生异常", one per outcome) write at most one line per
// interval each.
inline constexpr std::chrono::seconds kPushFailureLineInterval{10};

// Puts fresh push failure lines in place of the process's and writes what the old ones
// counted: the next failure is written as it comes, whatever the pushes before (tests that
// look at the line start with it; with an interval of their own, they see the counts sooner).
void ResetPushFailureLine(std::chrono::steady_clock::duration interval = kPushFailureLineInterval);

}  // namespace ranvex::protocol::base
