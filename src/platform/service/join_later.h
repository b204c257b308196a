#pragma once

#include <thread>

namespace ranvex::platform::service {

// Joins a thread that cannot be joined where it is given up: one that ends its own owner
// hands itself over here on its way out. A thread of its own joins them as they come; the
// rest are joined when the process exits normally.
void JoinLater(std::thread t);

}  // namespace ranvex::platform::service
