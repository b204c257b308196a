#include "task/task_edit.h"

namespace ranvex::task {

void EditQueue::Send(TaskEdit order) {
    if (order.Type == kStartPi) {
        Put(std::move(order));
    } else {
        PutDroppingOldest(std::move(order));
    }
}

void EditQueue::Put(TaskEdit order) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return orders_.size() < capacity_; });
    orders_.push_back(std::move(order));
    notEmpty_.notify_one();
}

void EditQueue::PutDroppingOldest(TaskEdit order) {
    std::lock_guard lock(mu_);
    while (!orders_.empty() && orders_.size() >= capacity_) orders_.pop_front();
    orders_.push_back(std::move(order));
    notEmpty_.notify_one();
}

std::optional<TaskEdit> EditQueue::TryTake() {
    std::optional<TaskEdit> out;
    {
        std::lock_guard lock(mu_);
        if (orders_.empty()) return out;
        out = std::move(orders_.front());
        orders_.pop_front();
    }
    notFull_.notify_one();
    return out;
}

void EditQueue::WaitForOrder(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, limit, [&] { return !orders_.empty(); });
}

std::size_t EditQueue::Size() const {
    std::lock_guard lock(mu_);
    return orders_.size();
}

EditQueue& TaskEditQueue() {
    static EditQueue queue;
    return queue;
}

}  // namespace ranvex::task
