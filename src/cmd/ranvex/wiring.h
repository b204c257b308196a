#pragma once

namespace ranvex::cmd {

// Points the start-up hooks (collection start, task-edit monitor) and the route hooks (ping,
// API groups) at the pieces that serve them. Hooks already set are kept.
void WireProcess();

}  // namespace ranvex::cmd
