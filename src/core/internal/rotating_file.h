#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error/error.h"

namespace ranvex::core::internal {

// A log file rotated by size. A write that would take the file past the limit
// first moves it to "<name>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>" and begins a new one;
// a background thread then deletes backups beyond the count or age and gzips
// the rest when asked to.
class RotatingFile {
public:
    struct Options {
        std::string filename;
        int64_t max_bytes = 1024 * 1024;
        int max_age_days = 1;
        int max_backups = 1;
        bool local_time = false;
        bool compress = false;
        std::function<std::chrono::system_clock::time_point()> now;  // for tests; the clock when empty
    };

    explicit RotatingFile(Options options);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends the bytes whole; fails when they alone exceed the limit.
    Result<void> Write(std::string_view bytes);
    Result<void> Rotate();
    // Waits until pending pruning and compression have finished.
    void Sync();
    // Backup file name for the rotation time.
    std::string BackupName(std::chrono::system_clock::time_point t) const;

private:
    Result<void> openExistingOrNew(size_t write_len);
    Result<void> openNew();
    Result<void> rotateLocked();
    void closeFile();
    void scheduleMill();
    void millLoop();
    void millOnce();
    std::chrono::system_clock::time_point now() const;

    const Options opt_;
    std::string dir_, base_, ext_;  // name split: <dir>/<base><ext>

    std::mutex mu_;  // guards fd_ and size_; held for each whole write
    int fd_ = -1;
    int64_t size_ = 0;

    std::mutex mill_mu_;  // guards the mill state below
    std::condition_variable mill_cv_;
    bool mill_pending_ = false;
    bool mill_running_ = false;
    bool mill_stop_ = false;
    std::thread mill_thread_;  // started on the first rotation, joined by the destructor
};

}  // namespace ranvex::core::internal
