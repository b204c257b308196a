#pragma once
// Capturing the process's standard output in tests, at the file descriptor, so that
// stdio and direct writes are both seen.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace ranvex::testing {

// Everything written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        if (file_) std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // What was written so far; ends the capture.
    std::string Text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace ranvex::testing
