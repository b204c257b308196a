#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

namespace ranvex::platform::log {

// The process's standard output: the console copy of the process log and the few notes that
// go there by design rather than to the log file. Each text is written whole under one lock,
// so the texts of different threads never interleave; nothing is buffered.
inline void WriteConsole(std::string_view text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace ranvex::platform::log
