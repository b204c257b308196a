#pragma once

#include <atomic>
#include <memory>

#include "platform/pool/worker_pool.h"

namespace ranvex::global {

namespace detail {
inline std::atomic<std::shared_ptr<platform::pool::WorkerPool>>& workerPoolSlot() {
    static std::atomic<std::shared_ptr<platform::pool::WorkerPool>> slot;
    return slot;
}
}  // namespace detail

// The process's task pool; empty until start-up sets it.
inline std::shared_ptr<platform::pool::WorkerPool> WorkerPool() {
    return detail::workerPoolSlot().load();
}

inline void SetWorkerPool(std::shared_ptr<platform::pool::WorkerPool> pool) {
    detail::workerPoolSlot().store(std::move(pool));
}

}  // namespace ranvex::global
