#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "protocol/base/base_device.h"
#include "protocol/base/wait_group.h"
#include "protocol/modbus/deferred_work.h"

namespace ranvex::protocol::modbus {

// A collection whose decodings do not go to one task each.
class HandedOffCollection : public base::Collection {
public:
    using base::Collection::Collection;

    // From here the decodings are kept and handed to one task, run in the order answered,
    // when the collection waits for them or names its continuation.
    void HoldDecodes() { holding_ = true; }
    // From here the decodings and the continuation go to `sink`, in order, each decoding
    // guarded; `keep` holds the device until they have run.
    void DeferTo(DeferredWork& sink, std::shared_ptr<base::BaseDevice> keep) {
        sink_ = &sink;
        keep_ = std::move(keep);
    }

    void Answered(std::function<void()> decode) override;
    void WaitDecodes() override;
    void AfterDecodes(std::function<void()> then) override;

private:
    void flushHeld();

    bool holding_ = false;
    DeferredWork* sink_ = nullptr;
    std::shared_ptr<base::BaseDevice> keep_;
    std::vector<std::function<void()>> held_;
};

// CollectCycle for a device owned by shared pointers that lets its caller go on while
// the answers are decoded: once `requests` has returned, the settling, the cycle-end push,
// the release of CollectDataFlag and cycleWait's done run after the last decoding task,
// on its thread (here when none is pending). Returns false when a failure interrupted
// the requests. A device not owned by shared pointers is collected by CollectCycle.
// With `deferred`, the decodings and the settling are added to it instead, in order, for
// the polling loop to run or hand off while it waits for its next answers.
bool CollectCycleAsync(base::BaseDevice& device, base::WaitGroup& cycleWait,
                       const std::function<base::CollectEnd(base::Collection&)>& requests,
                       DeferredWork* deferred = nullptr);

}  // namespace ranvex::protocol::modbus
