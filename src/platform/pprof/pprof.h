#pragma once

#include "platform/http/http.h"

namespace ranvex::platform::pprof {

// Run-time profiling answers, each a plain HTTP handler.

// Plain-text index: thread count, resident memory, open files, uptime and the profile links.
http::Handler Index();
// The process's command line, arguments separated by NUL bytes.
http::Handler Cmdline();
// A CPU profile over ?seconds=N (default 30, at most 600), in the format `pprof` reads.
// One CPU profile at a time; a second request meanwhile is answered 500.
http::Handler Profile();
// A heap sample of the allocator (needs TCMALLOC_SAMPLE_PARAMETER set at start-up for
// sampled data); 501 in builds without the profiling allocator.
http::Handler Heap();
// The threads of the process with their names and states.
http::Handler Threads();

// Mounts the handlers below group: "/", "cmdline", "profile", "heap", "threads".
void Mount(const http::RouterGroup& group);

}  // namespace ranvex::platform::pprof
