/*
 * Runs one collection cycle so that the caller can go on while answers are still being decoded.
 * CollectCycleAsync begins the cycle, lets the requests feed a HandedOffCollection, then leaves
 * settling, the release of the cycle flag and the wait group's done to a continuation queued
 * behind the decodings. With a sink set, decodings go there as they are answered; with holding on,
 * they are kept and submitted together.
 */
#include "protocol/modbus/collect_async.h"

#include <exception>
#include <string>
#include <utility>

#include "core/logger.h"

namespace ranvex::protocol::modbus {

namespace {

core::Logger& logger() { return core::AppLogger(); }

}  // namespace

void HandedOffCollection::Answered(std::function<void()> decode) {
    if (sink_ == nullptr && !holding_) {
        base::Collection::Answered(std::move(decode));
        return;
    }
    CountAnswered();
    if (sink_ != nullptr) {
        sink_->Add([keep = keep_, decode = std::move(decode)] { keep->DecodeGuarded(decode); });
        return;
    }
    held_.push_back(std::move(decode));
}

void HandedOffCollection::flushHeld() {
    if (held_.empty()) return;
    // The exchange empties held_, so a later flush does not submit the same decodings again.
    Submit(std::exchange(held_, {}));
}

void HandedOffCollection::WaitDecodes() {
    if (sink_ != nullptr) {
        sink_->Wait();
        return;
    }
    // Held decodings must be submitted first, or the base wait would not cover them.
    flushHeld();
    base::Collection::WaitDecodes();
}

void HandedOffCollection::AfterDecodes(std::function<void()> then) {
    if (sink_ != nullptr) {
        sink_->Add(std::move(then));
        return;
    }
    flushHeld();
    base::Collection::AfterDecodes(std::move(then));
}

bool CollectCycleAsync(base::BaseDevice& device, base::WaitGroup& cycleWait,
                       const std::function<base::CollectEnd(base::Collection&)>& requests, DeferredWork* deferred) {
    auto self = device.weak_from_this().lock();
    // Without a shared owner nothing could keep the device alive past this call, so CollectCycle
    // runs the cycle instead.
    if (!self) return device.CollectCycle(&cycleWait, requests).Completed;
    bool began = false;
    try {
        if (device.BeginCycle()) {
            began = true;
            auto collection = std::make_shared<HandedOffCollection>(device);
            // The answers are decoded in turn while the next requests go out: through the
            // loop's queue of deferred work, or in one task per collection.
            if (deferred != nullptr) {
                collection->DeferTo(*deferred, self);
            } else {
                collection->HoldDecodes();
            }
            base::CollectEnd end;
            try {
                end = requests(*collection);
            } catch (...) {
                // Decodings already answered finish before the handlers below release the cycle.
                collection->WaitDecodes();
                throw;
            }
            // From here the continuation releases the flag and the wait group.
            began = false;
            // The captures keep device and collection alive until this runs; cycleWait goes by
            // address and must outlive it.
            collection->AfterDecodes([self, collection, end, wait = &cycleWait] {
                try {
                    base::CollectOutcome ignored;
                    self->SettleCollection(end, *collection, ignored);
                } catch (const std::exception& e) {
                    logger().Error(std::string("读取设备数据发生异常") + e.what());
                } catch (...) {
                    logger().Error("读取设备数据发生异常unknown exception");
                }
                // Reached even after a failed settling; the flag is released before waiters wake.
                self->EndCollect();
                wait->Done();
            });
            return true;
        }
    } catch (const std::exception& e) {
        logger().Error(std::string("读取设备数据发生异常") + e.what());
        if (began) device.EndCollect();
        cycleWait.Done();
        return false;
    } catch (...) {
        logger().Error("读取设备数据发生异常unknown exception");
        if (began) device.EndCollect();
        cycleWait.Done();
        return false;
    }
    // BeginCycle declined: no request went out, but the wait group still gets its done.
    cycleWait.Done();
    return true;
}

}  // namespace ranvex::protocol::modbus
