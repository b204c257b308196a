#include "protocol/base/device_push.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "global/mq.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/net/io_service.h"
#include "platform/text/json.h"
#include "protocol/base/base_device.h"

namespace ranvex::protocol::base {
namespace {

bool periodicType(std::int64_t t) { return t == 1 || t == 3 || t == 5; }
bool changeType(std::int64_t t) { return t >= 2 && t <= 5; }
bool continuedType(std::int64_t t) { return t == 4 || t == 5; }

// Text that a JSON string holds as it is: printable ASCII but the quote and the backslash.
constexpr auto kPlainChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7e; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

bool plainText(std::string_view s) {
    std::size_t i = 0;
    // Long texts (a float's every digit, a name) eight bytes at a time: a byte below 0x20,
    // above 0x7e, or equal to either of the two.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto anyZero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (((w - ones * 0x20) & ~w & highs) != 0 || (((w + ones) | w) & highs) != 0 || anyZero(w ^ (ones * '"')) ||
            anyZero(w ^ (ones * '\\'))) {
            return false;
        }
    }
    for (; i < s.size(); ++i)
        if (!kPlainChar[static_cast<unsigned char>(s[i])]) return false;
    return true;
}

// The first 8 bytes of `code` as a big-endian number, zeros past its end: two codes whose
// prefixes differ are ordered as their prefixes.
std::uint64_t prefixOf(std::string_view code) {
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(code.size(), 8);
    for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < n ? static_cast<unsigned char>(code[i]) : 0u);
    return prefix;
}

using View = std::pair<std::string_view, std::string_view>;
std::string_view keyOf(const View& e) { return e.first; }
std::string_view valueOf(const View& e) { return e.second; }
std::string_view keyOf(const ChangeList::Keyed& e) { return e.entry->first; }
std::string_view valueOf(const ChangeList::Keyed& e) { return e.entry->second; }

// The compact JSON object of `entries` (keys in byte order, one entry per key, as the JSON
// library writes an object) when every key and value is plain text; false otherwise, for
// the library to write.
template <class Entries>
bool plainBody(const Entries& entries, std::string& body) {
    std::size_t size = 2;
    for (const auto& e : entries) {
        if (!plainText(keyOf(e)) || !plainText(valueOf(e))) return false;
        size += keyOf(e).size() + valueOf(e).size() + 6;
    }
    if (!entries.empty()) --size;  // no comma before the first member
    body.resize_and_overwrite(size, [&](char* out, std::size_t) {
        char* o = out;
        *o++ = '{';
        const auto put = [&](std::string_view t) {
            std::memcpy(o, t.data(), t.size());
            o += t.size();
        };
        bool first = true;
        for (const auto& e : entries) {
            if (!first) *o++ = ',';
            first = false;
            *o++ = '"';
            put(keyOf(e));
            put("\":\"");
            put(valueOf(e));
            *o++ = '"';
        }
        *o++ = '}';
        return static_cast<std::size_t>(o - out);
    });
    return true;
}

// The body of a push: the plain writer, else the JSON library (which orders the keys itself).
template <class Entries>
bool writeBody(const Entries& entries, std::string& body) {
    try {
        if (!plainBody(entries, body)) {
            nlohmann::json j = nlohmann::json::object();
            for (const auto& e : entries) j[std::string(keyOf(e))] = std::string(valueOf(e));
            body = platform::text::DumpJson(j);
        }
    } catch (const std::exception& e) {
        core::AppLogger().Error(std::string("推送数据发生异常:") + e.what());
        return false;
    }
    return true;
}

// "推送数据到MQ发生异常", the first of a spell as it comes, then one line per interval with the
// count: a broker that refuses every message would otherwise write a line per message. The
// outcomes are counted apart ("outcome"), so that the log tells a loss from an unknown:
// refused (by the broker, or by the producer), not sent (it never reached a broker), and no
// answer (it was written and no answer came in time: the broker may have stored it).
struct QueueFailures {
    enum Outcome { kRefused, kNotSent, kNoAnswer, kOutcomes };
    explicit QueueFailures(std::chrono::steady_clock::duration interval)
        : lines{platform::rocketmq::FailureLine(writer(), interval), platform::rocketmq::FailureLine(writer(), interval),
                platform::rocketmq::FailureLine(writer(), interval)} {}
    static constexpr std::array<std::string_view, kOutcomes> kText{"refused", "not sent", "no answer, may be stored"};

    static Outcome Of(const Error& e) {
        if (e.kind == ErrorKind::Unanswered) return kNoAnswer;
        return e.kind == ErrorKind::Refused || e.kind == ErrorKind::Invalid ? kRefused : kNotSent;
    }
    void Failed(const Error& e) {
        const Outcome o = Of(e);
        lines[o].Failed({{"error", e.message}, {"outcome", std::string(kText[o])}});
    }
    void Succeeded() {
        for (auto& line : lines) line.Succeeded();
    }
    void Flush() {
        for (auto& line : lines) line.Flush();
    }

    static platform::rocketmq::FailureLine::Write writer() {
        return [](const platform::log::Fields& fields) { core::AppLogger().Error("推送数据到MQ发生异常", core::FieldsOf(fields)); };
    }
    std::array<platform::rocketmq::FailureLine, kOutcomes> lines;
};
// The lines in use. None is ever destroyed: sends may end during exit, or on lines that
// ResetPushFailureLine has replaced.
std::atomic<QueueFailures*>& queueFailureSlot() {
    static std::atomic<QueueFailures*> slot{new QueueFailures(kPushFailureLineInterval)};
    return slot;
}
QueueFailures& queueFailures() { return *queueFailureSlot().load(std::memory_order_acquire); }

// The store keeps periodic push periods of types 1 and 3 at 100 ms or more; the same
// floor applies to every periodic type so that no device pushes in a tight loop.
constexpr std::int64_t kMinPushPeriodMs = 100;

}  // namespace

const std::vector<ChangeList::Keyed>& ChangeList::Ordered() {
    ordered_.clear();
    ordered_.reserve(entries_.size());
    bool strict = true;
    for (const Entry& e : entries_) {
        const std::uint64_t prefix = prefixOf(e.first);
        if (strict && !ordered_.empty()) {
            const Keyed& last = ordered_.back();
            strict = last.prefix != prefix ? last.prefix < prefix : last.entry->first < e.first;
        }
        ordered_.push_back({prefix, &e});
    }
    if (strict) return ordered_;
    // By code, then by place in the list; of a run of one code the last one stays. Two
    // prefixes that differ order their codes as the bytes do.
    std::sort(ordered_.begin(), ordered_.end(), [](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = a.entry->first.compare(b.entry->first);
        return c != 0 ? c < 0 : a.entry < b.entry;
    });
    std::size_t out = 0;
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        if (i + 1 < ordered_.size() && ordered_[i + 1].entry->first == ordered_[i].entry->first) continue;
        ordered_[out++] = ordered_[i];
    }
    ordered_.resize(out);
    return ordered_;
}

std::string BaseDevice::TimeText(SystemClock::time_point t) {
    std::time_t secs = SystemClock::to_time_t(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    // The local time of the last second asked for on this thread: the conversion takes the
    // C library's time zone lock.
    thread_local std::time_t lastSecs = -1;
    thread_local std::tm lastLocal{};
    if (secs != lastSecs) {
        lastLocal = std::tm{};
        localtime_r(&secs, &lastLocal);
        lastSecs = secs;
    }
    const std::tm& local = lastLocal;
    const int year = local.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
        return buf;
    }
    // "YYYY-MM-DD HH:MM:SS.mmm", the fields written as fixed digits.
    char buf[23];
    const auto put = [&](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    buf[4] = '-';
    put(5, local.tm_mon + 1, 2);
    buf[7] = '-';
    put(8, local.tm_mday, 2);
    buf[10] = ' ';
    put(11, local.tm_hour, 2);
    buf[13] = ':';
    put(14, local.tm_min, 2);
    buf[16] = ':';
    put(17, local.tm_sec, 2);
    buf[19] = '.';
    put(20, static_cast<int>(ms), 3);
    return std::string(buf, sizeof buf);
}

DataSource BaseDevice::SelfDataSource() {
    std::weak_ptr<BaseDevice> weak = weak_from_this();
    if (weak.expired()) return [this]() { return GetDataMap(); };
    return [weak]() -> Result<DataMap> {
        auto d = weak.lock();
        if (!d) return Fail(ErrorKind::Closed, "device is gone");
        return d->GetDataMap();
    };
}

// One periodic push task: a timer of the shared I/O service wakes it, the push itself runs
// on a work thread of that service, then the timer is set for the next one. No thread of its
// own, so devices cost no threads while they wait.
struct DevicePush::PushTask : std::enable_shared_from_this<DevicePush::PushTask> {
    PushTask(DevicePush* p, DataSource s, std::weak_ptr<BaseDevice> o, bool own, std::string c)
        : push(p), source(std::move(s)), owner(std::move(o)), owned(own), code(std::move(c)) {}

    DevicePush* const push;  // touched only while a push runs (and its device held, when owned)
    const DataSource source;
    const std::weak_ptr<BaseDevice> owner;
    const bool owned;
    const std::string code;
    platform::net::Timer timer;

    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;   // guarded by mu
    bool ended = false;       // guarded by mu
    std::thread::id pushing;  // guarded by mu: the thread of the push under way

    void arm(std::chrono::steady_clock::time_point at) {
        // On a network thread: only hands the push to a work thread, never blocks.
        timer.At(at, [self = shared_from_this()] {
            // run does not block: it copies the data map, queues the body to the live
            // sessions (a full session is closed, not waited for) and to the producer's
            // queue; no store access, socket wait or formula run. It waits for the device's
            // push lock at most as long as another push of the device takes.
            if (!platform::net::IoService::Shared().Post([self] { self->run(); })) self->end();
        });
    }

    void run() {
        using namespace std::chrono;
        {
            std::lock_guard lock(mu);
            if (cancelled || ended) return;
            pushing = std::this_thread::get_id();
        }
        // A device owned by shared pointers is held only for one push: when the last
        // owner lets go meanwhile, the device ends here and this task touches it no more.
        std::shared_ptr<BaseDevice> self;
        if (owned) self = owner.lock();
        steady_clock::time_point next;
        if (!owned || self) {
            auto started = steady_clock::now();
            if (source) push->pushSnapshot(source);
            // The next push begins one period after this one began, or at once (10 ns) when
            // this one took longer than the period.
            std::int64_t period = std::max(push->device_.DeviceRow()->PushPeriod, kMinPushPeriodMs);
            next = std::max(started + milliseconds(period), steady_clock::now() + nanoseconds(10));
        }
        self.reset();
        bool stop;
        {
            std::lock_guard lock(mu);
            pushing = {};
            stop = cancelled || (owned && owner.expired());
            if (!stop) arm(next);
            cv.notify_all();
        }
        if (stop) end();
    }

    // Stops the task: at once when it waits, after the push under way otherwise.
    void cancel() {
        {
            std::lock_guard lock(mu);
            if (cancelled) return;
            cancelled = true;
            if (pushing != std::thread::id{}) return;  // the push ends the task
            timer.Cancel();
        }
        end();
    }

    void end() {
        {
            std::lock_guard lock(mu);
            if (ended) return;
            ended = true;
            cv.notify_all();
        }
        core::AppLogger().Error("收到停止信号，结束设备（code:" + code + "）的数据推送协程");
    }

    // Waits until no push runs any more (not on the pushing thread itself).
    void waitIdle() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ended || pushing == std::thread::id{} || pushing == std::this_thread::get_id(); });
    }
};

Result<void> DevicePush::PushDataTask(DataSource source) {
    std::shared_ptr<PushTask> old;
    std::shared_ptr<PushTask> task;
    {
        std::lock_guard lock(pushTaskMu_);
        if (pushTaskFlag_) return {};
        if (!periodicType(device_.DeviceRow()->PushType)) return {};
        pushTaskFlag_ = true;
        if (cancelPush_) cancelPush_->cancel();
        old = std::move(lastPush_);
        std::weak_ptr<BaseDevice> owner = device_.weak_from_this();
        bool owned = !owner.expired();
        task = std::make_shared<PushTask>(this, std::move(source), std::move(owner), owned, device_.DeviceRow()->Code);
        cancelPush_ = task;
        lastPush_ = task;
        task->arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    // The old task was cancelled by StopPush or above and ends after its push under way.
    // A task of a shared-owned device touches the device only
    // while holding it, so it is let go instead of waited for.
    if (old && !task->owned) old->waitIdle();
    return {};
}

void DevicePush::StopPush() {
    std::lock_guard lock(pushTaskMu_);
    pushTaskFlag_ = false;
    if (cancelPush_) {
        cancelPush_->cancel();
        cancelPush_.reset();
    }
}

void DevicePush::StopPushAndWait() {
    StopPush();
    std::shared_ptr<PushTask> last;
    {
        std::lock_guard lock(pushTaskMu_);
        last = std::move(lastPush_);
    }
    if (last) last->waitIdle();
}

void DevicePush::PushDataChange(const DataMap& changed) {
    if (changed.empty()) return;
    auto type = device_.DeviceRow()->PushType;
    if (!changeType(type)) return;
    std::lock_guard lock(pushMu_);
    if (continuedType(type)) {
        if (!continuePushCountMap_) continuePushCountMap_.emplace();
        for (const auto& [code, value] : changed) (*continuePushCountMap_)[code] = -1;
    }
    pushData(changed);
}

void DevicePush::PushChangeList(ChangeList& changed) {
    if (changed.Empty()) return;
    const auto row = device_.DeviceRow();
    const auto type = row->PushType;
    if (!changeType(type)) return;
    std::lock_guard lock(pushMu_);
    if (continuedType(type)) {
        if (!continuePushCountMap_) continuePushCountMap_.emplace();
        for (const auto& [code, value] : changed.Entries()) (*continuePushCountMap_)[std::string(code)] = -1;
    }
    pushList(*row, changed);
}

void DevicePush::ResolveTimeAndContinuePush(const std::function<void(const std::string&)>& setTime,
                                            const DataSource& source) {
    // The time is read under the lock too: of two cycle ends, the later time is queued last.
    std::lock_guard lock(pushMu_);
    const std::string text = BaseDevice::TimeText(device_.Now());
    if (setTime) setTime(text);
    ChangeList out;
    out.Add("__TIME__", text);
    auto row = device_.DeviceRow();
    std::vector<std::string> continued;
    if (continuedType(row->PushType) && continuePushCountMap_) {
        for (auto it = continuePushCountMap_->begin(); it != continuePushCountMap_->end();) {
            if (it->second < 0) {
                it->second = 0;
            } else if (it->second < row->ContinuePushPeriod) {
                it->second += 1;
                continued.push_back(it->first);
            } else {
                it = continuePushCountMap_->erase(it);
                continue;
            }
            ++it;
        }
    }
    if (!continued.empty()) {
        auto data = source ? source() : Result<DataMap>(Fail(ErrorKind::Closed, "no data source"));
        if (!data) {
            core::AppLogger().Error("推送数据时获取设备(code=" + row->Code + ")的数据发生异常:" + data.error().message +
                                    ", 无法进行变化后持续推送，只能发送变化值");
        } else {
            out.Reserve(1 + continued.size());
            for (const auto& code : continued) {
                auto it = data->find(code);
                out.Add(code, it != data->end() ? it->second : std::string());
            }
        }
    }
    pushList(*row, out);
}

void DevicePush::pushSnapshot(const DataSource& source) {
    std::lock_guard lock(pushMu_);
    auto data = source();
    if (data) pushData(*data);
}

void DevicePush::PushData(const DataMap& data) {
    std::lock_guard lock(pushMu_);
    pushData(data);
}

void DevicePush::PushList(ChangeList& data) {
    std::lock_guard lock(pushMu_);
    pushList(*device_.DeviceRow(), data);
}

void DevicePush::pushData(const DataMap& data) {
    std::vector<std::pair<std::uint64_t, View>> keyed;
    keyed.reserve(data.size());
    for (const auto& [code, value] : data) keyed.push_back({prefixOf(code), View(code, value)});
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.first < b.second.first;
    });
    std::vector<View> entries;
    entries.reserve(keyed.size());
    for (const auto& k : keyed) entries.push_back(k.second);
    std::string body;
    if (!writeBody(entries, body)) return;
    pushBody(*device_.DeviceRow(), std::move(body), data.empty());
}

void DevicePush::pushList(const Device& row, ChangeList& data) {
    std::string body;
    if (!writeBody(data.Ordered(), body)) return;
    pushBody(row, std::move(body), data.Empty());
}

void DevicePush::pushBody(const Device& row, std::string body, bool empty) {
    SendData(row.Code, body);
    if (!empty) pushToMq(row, std::move(body));
}

void DevicePush::pushToMq(const Device& row, std::string body) {
    if (!row.PushToMq) return;
    // Queued on the producer: a slow or silent broker holds no push thread.
    auto queued = global::SendDeviceData(row.Code, row.ModelCode, std::move(body),
                                         [](const Result<platform::rocketmq::SendResult>& sent) {
                                             if (sent) return queueFailures().Succeeded();
                                             queueFailures().Failed(sent.error());
                                         });
    if (!queued) queueFailures().Failed(queued.error());
}

void ResetPushFailureLine(std::chrono::steady_clock::duration interval) {
    queueFailureSlot().exchange(new QueueFailures(interval))->Flush();
}

}  // namespace ranvex::protocol::base
