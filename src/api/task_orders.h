#pragma once
// The collection orders that the routes /pi/start, /pi/stop, /pi/restart and
// /device/refreshConfig/:code hand to the task monitor.

#include <cstdint>
#include <string_view>

#include "platform/http/http.h"
#include "task/task_edit.h"

namespace ranvex::api {

// The answer of an order route once the collector is stopping: the order is not queued.
inline constexpr int64_t kOrderStoppingCode = 503;
inline constexpr std::string_view kOrderStopping = "采集器正在停止，拒绝执行指令";

// Queues the order on task::TaskEditQueue(), waiting while it is full of orders that all still
// matter, and answers okWords; when the queue is closed, or closes while the request waits,
// answers kOrderStoppingCode with kOrderStopping instead.
void sendOrder(platform::http::Context& c, task::TaskEdit order, std::string_view okWords);

// From CloseOrders on, orders are refused (also those waiting for room) and the queued ones are
// dropped; the shutdown calls it as it begins, so that no request waits for a monitor that has
// ended. OpenOrders admits them again (the next run of the program).
void CloseOrders();
void OpenOrders();

}  // namespace ranvex::api
