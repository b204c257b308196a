#include "api/list_gate.h"

#include <algorithm>
#include <thread>

namespace ranvex::api {

ListGate::ListGate(unsigned slots) : slots_(std::max(1u, slots)) {}

// Ticket t may enter once all but slots_ - 1 of the tickets before it have left.
void ListGate::enter() {
    std::unique_lock lock(mu_);
    uint64_t ticket = nextTicket_++;
    cv_.wait(lock, [&] { return ticket < left_ + slots_; });
    ++entered_;
}

uint64_t ListGate::Waiting() {
    std::lock_guard lock(mu_);
    return nextTicket_ - entered_;
}

void ListGate::leave() {
    {
        std::lock_guard lock(mu_);
        ++left_;
    }
    cv_.notify_all();
}

ListGate& ListAnswers() {
    static ListGate gate(std::max(2u, std::thread::hardware_concurrency()));
    return gate;
}

}  // namespace ranvex::api
