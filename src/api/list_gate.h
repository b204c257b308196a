#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ranvex::api {

// Admits a bounded number of list answers at a time, first come first served. A list
// answer holds its rows and its text until it is written, so without a bound many
// clients asking for all points at once add up to gigabytes; queued requests hold
// only their request. Handlers do not block each other otherwise.
class ListGate {
public:
    explicit ListGate(unsigned slots);
    ListGate(const ListGate&) = delete;
    ListGate& operator=(const ListGate&) = delete;

    class Pass {
    public:
        explicit Pass(ListGate& gate) : gate_(gate) { gate_.enter(); }
        ~Pass() { gate_.leave(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        ListGate& gate_;
    };

    unsigned Slots() const { return slots_; }
    // Requests that have asked and not yet entered.
    uint64_t Waiting();

private:
    void enter();
    void leave();

    const unsigned slots_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t nextTicket_ = 0;  // guarded by mu_
    uint64_t entered_ = 0;     // guarded by mu_
    uint64_t left_ = 0;        // guarded by mu_: passes ended so far
};

// The gate of the list routes: one slot per processor core (at least two).
ListGate& ListAnswers();

}  // namespace ranvex::api
