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

inline void SilenceAppLogger() { core::AppLogger().SetCore(std::make_shared<NullCore>()); }

}  // namespace ranvex::fuzz
