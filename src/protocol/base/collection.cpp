/*
 * Runs one polling cycle of a device, with its requests on the calling thread and its decodings on
 * the worker pool. CollectionCycle::Run takes the collect flag through Begin, lets the driver's
 * callback report its requests to a Collection, waits for the decodings, then settles the device
 * and gives the flag back. The request counters are plain fields for the reporting thread, while
 * the count of open decodings sits in Pending under its mutex, because pool threads change it too.
 */
#include "protocol/base/collection.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "protocol/base/base_device.h"

namespace ranvex::protocol::base {

namespace {

core::Logger& logger() { return core::AppLogger(); }

}  // namespace

CollectGuard::CollectGuard(BaseDevice& d) : d_(d), held_(d.TryBeginCollect()) {}

CollectGuard::~CollectGuard() {
    if (held_) d_.EndCollect();
}

void CollectionCycle::PauseReadInterval() const {
    const auto interval = readIntervalMs_.load();
    if (interval <= 0) return;
    // The clamp keeps the wait within a signed 32-bit count of milliseconds, about 24.8 days,
    // however large the stored interval is.
    const auto pause = std::chrono::milliseconds(std::min<std::int64_t>(interval, INT32_MAX));
    // The loaded copy keeps the signal alive for the whole wait, even if WatchStop swaps in
    // another one meanwhile.
    if (const auto stop = stop_.load()) {
        (void)stop->WaitFor(pause);
    } else {
        std::this_thread::sleep_for(pause);  // a device that no instance runs: nothing can cut it
    }
}

bool CollectionCycle::StopRequested() const {
    const auto stop = stop_.load();
    return stop && stop->Fired();
}

void CollectionCycle::DecodeGuarded(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const std::exception& e) {
        logger().Error("处理设备(code=" + device_.DeviceRow()->Code + ")的数据发生异常:" + e.what());
    } catch (...) {
        logger().Error("处理设备(code=" + device_.DeviceRow()->Code + ")的数据发生异常:unknown exception");
    }
}

struct Collection::Pending {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;               // guarded by mu: decodings handed in and not finished
    std::function<void()> then;  // guarded by mu: what runs after the last of them
};

Collection::Collection(BaseDevice& device) : device_(device), pending_(std::make_shared<Pending>()) {}

void Collection::Answered(std::function<void()> decode) {
    ++requests_;
    std::vector<std::function<void()>> one;
    one.push_back(std::move(decode));
    Submit(std::move(one));
}

void Collection::Submit(std::vector<std::function<void()>> decodes) {
    {
        // Counted before the hand-over, so WaitDecodes cannot see zero while this task is still
        // queued.
        std::lock_guard lock(pending_->mu);
        ++pending_->count;
    }
    // The task borrows the device: the collection waits for it, or its continuation holds
    // the device until the last task has run. Held by one shared object, the task is cheap
    // to hand over and still here to run when the pool refuses it.
    struct Job {
        BaseDevice& device;
        std::shared_ptr<Pending> pending;
        std::vector<std::function<void()>> decodes;
    };
    auto shared = std::make_shared<Job>(Job{device_, pending_, std::move(decodes)});
    auto job = [shared] {
        for (auto& decode : shared->decodes) {
            shared->device.DecodeGuarded(decode);
            decode = nullptr;  // its captures go before the continuation runs
        }
        Pending& pending = *shared->pending;
        std::function<void()> then;
        {
            std::lock_guard lock(pending.mu);
            // With three tasks open the count goes 3, 2, 1, 0, and only the last one wakes the
            // waiter and takes the continuation. The continuation runs after the unlock, so it may
            // use this mutex itself.
            if (--pending.count == 0) {
                then = std::move(pending.then);
                pending.then = nullptr;
                pending.cv.notify_all();
            }
        }
        if (then) then();
    };
    auto pool = global::WorkerPool();
    if (!pool || !pool->Submit(job)) job();  // without a pool the answer is decoded here, not lost
}

void Collection::WaitDecodes() {
    std::unique_lock lock(pending_->mu);
    pending_->cv.wait(lock, [&] { return pending_->count == 0; });
}

void Collection::AfterDecodes(std::function<void()> then) {
    {
        std::lock_guard lock(pending_->mu);
        if (pending_->count > 0) {
            // The last task lowers the count under the same lock, so the continuation is either
            // stored in time for that task or run below, not lost in between.
            pending_->then = std::move(then);
            return;
        }
    }
    then();
}

void CollectionCycle::Settle(CollectEnd end, const Collection& collection, CollectOutcome& out) {
    // A collection without requests compares 0 with 0 and counts as all failed, so Settle treats
    // it as offline. Two failures and one Passed give 2 against 3 and settle online.
    const bool allFailed = collection.Failures() == collection.Requests();
    if (end == CollectEnd::Offline || (end == CollectEnd::Settle && allFailed)) {
        device_.ResolveOffline();
    } else if (end == CollectEnd::Settle) {
        device_.SettleOnline();
    }
    if (end != CollectEnd::Abandon) device_.FinishCollectOper();
    out.AllFailed = (end == CollectEnd::Settle || end == CollectEnd::Offline) && allFailed;
}

bool CollectionCycle::Begin() {
    auto row = device_.DeviceRow();
    if (row->State != 1) return false;
    if (device_.TryBeginCollect()) return true;
    logger().Info("设备(code=" + row->Code + ")的配置需要进行刷新，跳过此次采集");
    return false;
}

CollectOutcome CollectionCycle::Run(WaitGroup* cycleWait, const std::function<CollectEnd(Collection&)>& requests) {
    CollectOutcome out;
    bool began = false;
    try {
        if (Begin()) {
            began = true;
            Collection collection(device_);
            CollectEnd end;
            {
                // Waiting in a destructor covers a throw from the callback too: the decoding tasks
                // hold a plain reference to the device and must end before the collect flag is
                // released.
                struct AwaitDecodes {
                    Collection& c;
                    ~AwaitDecodes() { c.WaitDecodes(); }
                } await{collection};
                end = requests(collection);
            }
            Settle(end, collection, out);
        }
        // Reached as well when Begin refused the cycle, so a skipped collection reports Completed
        // with AllFailed false.
        out.Completed = true;
    } catch (const std::exception& e) {
        logger().Error(std::string("读取设备数据发生异常") + e.what());
        out = {};
    } catch (...) {
        logger().Error("读取设备数据发生异常unknown exception");
        out = {};
    }
    // Releases only a flag this call took, and does so before Done, so that a waiter on the cycle
    // finds it released.
    if (began) device_.EndCollect();
    if (cycleWait != nullptr) cycleWait->Done();
    return out;
}

}  // namespace ranvex::protocol::base
