#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ranvex::protocol::base {

// Work a polling loop runs on its own thread at its next pause, in the order added: the
// decodings and settlings of collections whose requests are made. One thread only.
class DeferredWork {
public:
    void Add(std::function<void()> work) { items_.push_back(std::move(work)); }
    // Runs everything added so far, and what that adds; a call from within a run returns.
    void Run() {
        if (running_) return;
        running_ = true;
        struct Clear {
            bool& flag;
            ~Clear() { flag = false; }
        } clear{running_};
        while (!items_.empty()) {
            auto batch = std::exchange(items_, {});
            for (auto& work : batch) {
                work();
                work = nullptr;  // its captures go before the next one runs
            }
        }
    }

private:
    std::vector<std::function<void()>> items_;
    bool running_ = false;
};

}  // namespace ranvex::protocol::base
