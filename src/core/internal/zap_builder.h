#pragma once

#include <memory>
#include <string>

#include "config/zap.h"
#include "core/internal/encoder.h"
#include "core/internal/rotating_file.h"
#include "core/logger.h"

namespace ranvex::core::internal {

// Writes encoded entries to the rotating file and, when asked, to standard
// output first. Each sink has its own lock, so entries never interleave.
class ZapCore final : public LogCore {
public:
    ZapCore(Level min, Encoder encoder, std::shared_ptr<RotatingFile> file, bool console)
        : min_(min), encoder_(std::move(encoder)), file_(std::move(file)), console_(console) {}

    bool Enabled(Level level) const override { return level >= min_; }
    void Write(const Entry& entry) override;
    void Sync() override;

private:
    const Level min_;
    const Encoder encoder_;
    const std::shared_ptr<RotatingFile> file_;
    const bool console_;
};

// Builds the writing core from the zap settings.
class ZapBuilder {
public:
    // `file_name` inside the settings' log folder.
    std::shared_ptr<LogCore> GetZapCore(const config::Zap& zap, const std::string& file_name) const;
    Encoder GetEncoder(const config::Zap& zap) const;
    EncoderConfig GetEncoderConfig(const config::Zap& zap) const;
    // The current configuration's prefix glued to the local time; the prefix is read on every call.
    static std::string CustomTimeEncoder(std::chrono::system_clock::time_point t);
};

// Writes the whole text to standard output under the process's stdout lock.
void WriteStdout(std::string_view text);

}  // namespace ranvex::core::internal
