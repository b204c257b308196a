/*
 * Appends log lines to one file and, when the size limit is reached, renames that file to a
 * time-stamped backup and starts a fresh one. A background pass then deletes surplus or old
 * backups and optionally compresses the rest. mu_ guards the open file and its size, and mill_mu_
 * guards the background thread's flags. Writers take mill_mu_ while holding mu_, so the background
 * thread must not take mu_. It works on backups only, found again from their names on each pass.
 */
#include "core/internal/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace ranvex::core::internal {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";

std::string errnoText(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Results of mkdir are ignored; a folder that could not be made shows up as a failure when the log
// file is opened.
void makeDirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        mkdir(dir.substr(0, pos).c_str(), 0755);
    }
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" as local or UTC time.
bool parseStamp(std::string_view s, bool local, std::chrono::system_clock::time_point& out) {
    if (s.size() != 23) return false;
    int y, mo, d, h, mi, se, ms;
    char tail;
    std::string str(s);
    // The eighth conversion catches trailing text: a proper stamp fills exactly seven, so anything
    // left over raises the count and is rejected.
    if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7)
        return false;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // -1 lets mktime work out whether daylight saving time applied at that moment.
    tm.tm_isdst = -1;
    std::time_t tt = local ? mktime(&tm) : timegm(&tm);
    if (tt == static_cast<std::time_t>(-1)) return false;
    out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
    return true;
}

// Writes the compressed copy first and removes the source only after that copy has been closed
// successfully, so a failure while compressing leaves the source in place.
Result<void> gzipFile(const std::string& src, const std::string& dst) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(ErrorKind::Io, errnoText("open", src));
    struct stat st {};
    fstat(in, &st);
    int outfd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (outfd < 0) {
        close(in);
        return Fail(ErrorKind::Io, errnoText("open", dst));
    }
    // From here gz owns outfd, and gzclose closes it; only the failure branch closes the
    // descriptor directly.
    gzFile gz = gzdopen(outfd, "wb");
    if (!gz) {
        close(outfd);
        close(in);
        unlink(dst.c_str());
        return Fail(ErrorKind::Io, "gzdopen " + dst);
    }
    char buf[64 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    // gzclose writes out the remaining compressed data, so its result counts as much as those of
    // the writes.
    if (gzclose(gz) != Z_OK) ok = false;
    if (!ok) {
        unlink(dst.c_str());
        return Fail(ErrorKind::Io, "compress " + src);
    }
    if (unlink(src.c_str()) != 0) return Fail(ErrorKind::Io, errnoText("remove", src));
    return {};
}

}  // namespace

// Splits the path for naming backups: "logs/app.log" gives dir_ "logs", base_ "app" and ext_
// ".log". A name whose only dot comes first, such as ".log", is all base_ with no extension.
RotatingFile::RotatingFile(Options options) : opt_(std::move(options)) {
    auto slash = opt_.filename.rfind('/');
    dir_ = slash == std::string::npos ? "." : opt_.filename.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? opt_.filename : opt_.filename.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        base_ = name;
    } else {
        base_ = name.substr(0, dot);
        ext_ = name.substr(dot);
    }
}

RotatingFile::~RotatingFile() {
    // A pass asked for still runs; the thread then ends by itself.
    if (mill_thread_.joinable()) mill_thread_.join();
    closeFile();
}

std::chrono::system_clock::time_point RotatingFile::now() const {
    return opt_.now ? opt_.now() : std::chrono::system_clock::now();
}

// The stamp is zero-padded to 23 characters, the one length parseStamp accepts. Both must keep the
// same layout and the same local or UTC choice, or the background pass no longer recognises its
// own backups.
std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    struct tm tm {};
    if (opt_.local_time) localtime_r(&tt, &tm);
    else gmtime_r(&tt, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    std::string prefix = dir_ == "/" ? "/" : dir_ + "/";
    return prefix + base_ + "-" + stamp + ext_;
}

void RotatingFile::closeFile() {
    if (fd_ >= 0) close(fd_);
    // -1 marks the file as closed, which makes the next Write open it again.
    fd_ = -1;
}

// Expects fd_ to be closed already. An existing log file is moved aside first and its permission
// bits are given to the new one. On failure fd_ stays -1.
Result<void> RotatingFile::openNew() {
    makeDirs(dir_);
    mode_t mode = 0644;
    struct stat st {};
    if (stat(opt_.filename.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
        // Two rotations within one millisecond must not overwrite a backup.
        auto t = now();
        std::string backup = BackupName(t);
        auto taken = [](const std::string& name) {
            struct stat st {};
            // The compressed name counts as taken too, because the background pass may already
            // have replaced the plain backup with it.
            return stat(name.c_str(), &st) == 0 || stat((name + std::string(kCompressSuffix)).c_str(), &st) == 0;
        };
        for (int i = 0; i < 1000 && taken(backup); ++i) {
            t += std::chrono::milliseconds(1);
            backup = BackupName(t);
        }
        if (rename(opt_.filename.c_str(), backup.c_str()) != 0)
            return Fail(ErrorKind::Io, errnoText("rename", opt_.filename));
    }
    int fd = open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return Fail(ErrorKind::Io, errnoText("open", opt_.filename));
    fd_ = fd;
    size_ = 0;
    return {};
}

// Runs on the first write and whenever an earlier failure left the file closed. It also requests a
// background pass, so backups from earlier runs are handled without waiting for a rotation.
Result<void> RotatingFile::openExistingOrNew(size_t write_len) {
    scheduleMill();
    struct stat st {};
    if (stat(opt_.filename.c_str(), &st) != 0) {
        if (errno == ENOENT) return openNew();
        return Fail(ErrorKind::Io, errnoText("stat", opt_.filename));
    }
    // Reaching the limit exactly rotates here, while Write lets an open file fill up to it. With a
    // limit of 100, a 90-byte file and a 10-byte write start a new file here.
    if (st.st_size + static_cast<int64_t>(write_len) >= opt_.max_bytes) return rotateLocked();
    int fd = open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return openNew();  // unreadable or gone: begin a fresh file
    fd_ = fd;
    size_ = st.st_size;
    return {};
}

Result<void> RotatingFile::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    auto len = static_cast<int64_t>(bytes.size());
    // Such a write would not fit even into an empty file, so rotating could not help.
    if (len > opt_.max_bytes)
        return Fail(ErrorKind::Invalid, "write length " + std::to_string(len) + " exceeds maximum file size " +
                                            std::to_string(opt_.max_bytes));
    if (fd_ < 0) {
        if (auto r = openExistingOrNew(bytes.size()); !r) return r;
    }
    if (size_ + len > opt_.max_bytes) {
        if (auto r = rotateLocked(); !r) return r;
    }
    size_t done = 0;
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Bytes that did reach the file are counted, keeping size_ in step with its real
            // length.
            size_ += static_cast<int64_t>(done);
            return Fail(ErrorKind::Write, errnoText("write", opt_.filename));
        }
        done += static_cast<size_t>(n);
    }
    size_ += len;
    return {};
}

Result<void> RotatingFile::Rotate() {
    std::lock_guard lock(mu_);
    return rotateLocked();
}

// The caller must hold mu_, which is not recursive. The background pass is requested only after
// the new file is open.
Result<void> RotatingFile::rotateLocked() {
    closeFile();
    auto r = openNew();
    if (r) scheduleMill();
    return r;
}

void RotatingFile::scheduleMill() {
    std::lock_guard lock(mill_mu_);
    // Set under the same lock as the loop's test, so a request arriving just as the thread
    // finishes is either picked up by it or starts a new thread.
    mill_pending_ = true;
    if (mill_active_) return;  // the running thread takes this pass too
    // One that has ended its passes takes mill_mu_ no more: joined here, it only returns.
    if (mill_thread_.joinable()) mill_thread_.join();
    mill_active_ = true;
    mill_thread_ = std::thread([this] { millLoop(); });
}

void RotatingFile::Sync() {
    {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) fdatasync(fd_);
    }
    // mu_ has been released by now, so writers are not held up while Sync waits for compression to
    // finish.
    std::unique_lock lock(mill_mu_);
    mill_cv_.wait(lock, [&] { return !mill_active_; });
}

void RotatingFile::millLoop() {
    std::unique_lock lock(mill_mu_);
    while (mill_pending_) {
        // Cleared before the pass: a request made while the pass runs sets it again and causes
        // another round.
        mill_pending_ = false;
        lock.unlock();
        millOnce();
        lock.lock();
    }
    mill_active_ = false;
    mill_cv_.notify_all();
}

// Lists the backups, drops those over the count limit, then those over the age limit, and
// compresses what remains. It runs with neither lock held, since compression can take long.
void RotatingFile::millOnce() {
    struct Backup {
        std::string name;  // file name inside dir_
        std::chrono::system_clock::time_point t;
    };
    std::vector<Backup> backups;
    const std::string head = base_ + "-";
    if (DIR* d = opendir(dir_.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The active file does not match: "app.log" lacks the "app-" prefix that backups
            // carry.
            if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) continue;
            std::string rest = name.substr(head.size());
            std::string stamp;
            if (rest.size() > ext_.size() && rest.compare(rest.size() - ext_.size(), ext_.size(), ext_) == 0) {
                stamp = rest.substr(0, rest.size() - ext_.size());
            } else {
                std::string gz_ext = ext_ + std::string(kCompressSuffix);
                if (rest.size() <= gz_ext.size() || rest.compare(rest.size() - gz_ext.size(), gz_ext.size(), gz_ext) != 0)
                    continue;
                stamp = rest.substr(0, rest.size() - gz_ext.size());
            }
            std::chrono::system_clock::time_point t;
            // A file such as "app-notes.log" passes the prefix and extension tests but has no
            // valid stamp, so it is left alone.
            if (!parseStamp(stamp, opt_.local_time, t)) continue;
            std::string full = dir_ + "/" + name;
            struct stat st {};
            if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            backups.push_back({name, t});
        }
        closedir(d);
    }
    // Newest first, so the count limit below falls on the oldest backups.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

    auto stripGz = [](const std::string& n) {
        return n.size() > kCompressSuffix.size() && n.ends_with(kCompressSuffix)
                   ? n.substr(0, n.size() - kCompressSuffix.size())
                   : n;
    };
    std::vector<Backup> keep, remove;
    {
        // A backup and its compressed copy count once.
        std::vector<std::string> seen;
        for (auto& b : backups) {
            std::string plain = stripGz(b.name);
            bool known = std::find(seen.begin(), seen.end(), plain) != seen.end();
            if (!known) seen.push_back(plain);
            // With a limit of 2 and backups A, A.gz, B and C from newest to oldest, both A files
            // and B stay and C goes.
            if (static_cast<int>(seen.size()) > opt_.max_backups) remove.push_back(b);
            else keep.push_back(b);
        }
    }
    auto cutoff = now() - std::chrono::hours(24) * opt_.max_age_days;
    std::vector<Backup> survivors;
    for (auto& b : keep) {
        if (b.t < cutoff) remove.push_back(b);
        else survivors.push_back(b);
    }
    for (auto& b : remove) unlink((dir_ + "/" + b.name).c_str());
    if (opt_.compress) {
        for (auto& b : survivors) {
            // A plain file whose .gz already exists, as after an interrupted pass, is compressed
            // again over the old copy. If compression fails, the plain file stays for a later
            // pass.
            if (b.name.ends_with(kCompressSuffix)) continue;
            std::string src = dir_ + "/" + b.name;
            if (auto r = gzipFile(src, src + std::string(kCompressSuffix)); !r)
                std::fprintf(stderr, "compress log backup: %s\n", r.error().message.c_str());
        }
    }
}

}  // namespace ranvex::core::internal
