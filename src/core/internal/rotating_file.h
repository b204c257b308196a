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
// a thread of its own (for as long as that takes) then deletes backups beyond the
// count or age and gzips the rest when asked to.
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
    std::condition_variable mill_cv_;  // notified when the thread has done its passes
    bool mill_pending_ = false;  // a pass is asked for
    bool mill_active_ = false;   // the thread is in its passes
    // Started when a pass is asked for and none is under way, it ends once no pass is left:
    // joined by the next start or the destructor.
    std::thread mill_thread_;
};

}  // namespace ranvex::core::internal
