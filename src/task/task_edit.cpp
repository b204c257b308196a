#include "task/task_edit.h"

namespace ranvex::task {

void EditQueue::Send(TaskEdit order) {
    if (order.Type == kStartPi) {
        Put(std::move(order));
    } else {
        PutDroppingOldest(std::move(order));
    }
}

EditQueue& TaskEditQueue() {
    static EditQueue queue;
    return queue;
}

}  // namespace ranvex::task
