#include "core/logger.h"

#include <gtest/gtest.h>

namespace {

struct Capture : ranvex::core::LogCore {
    std::vector<std::string> lines;
    bool Enabled(ranvex::core::Level l) const override { return l >= ranvex::core::Level::Info; }
    void Write(const ranvex::core::Entry& e) override { lines.emplace_back(e.message); }
};

TEST(Logger, CoreReceivesEnabledEntriesOnly) {
    auto cap = std::make_shared<Capture>();
    auto& log = ranvex::core::AppLogger();
    auto old = log.Core();
    log.SetCore(cap);
    log.Debug("hidden");
    log.Error("shown", {{"error", "x"}});
    log.SetCore(old);
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "shown");
}

}  // namespace
