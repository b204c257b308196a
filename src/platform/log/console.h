#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

namespace ranvex::platform::log {

// Writes all of text to fd, retrying short writes and EINTR; false, with errno set, once a
// write fails.
inline bool WriteAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The process's standard output: the console copy of the process log and the few notes that
// go there by design rather than to the log file. Each text is written whole under one lock,
// so the texts of different threads never interleave; nothing is buffered.
inline void WriteConsole(std::string_view text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    (void)WriteAll(STDOUT_FILENO, text);
}

}  // namespace ranvex::platform::log
