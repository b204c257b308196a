#pragma once

#include <memory>

#include "core/logger.h"

namespace ranvex::fuzz {

// Drops every log entry, so that a run spends its time in the code under test.
class NullCore : public core::LogCore {
public:
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

// Installs the silent core once; cheap to call for every input.
inline void SilenceAppLogger() {
    static const bool silenced = [] {
        core::AppLogger().SetCore(std::make_shared<NullCore>());
        return true;
    }();
    (void)silenced;
}

}  // namespace ranvex::fuzz
