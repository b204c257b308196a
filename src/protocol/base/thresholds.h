#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/base/entities.h"

namespace ranvex::protocol::base {

using ThresholdMap = std::unordered_map<std::string, std::vector<AlarmThreshold>>;

// What an evaluation reads of one threshold, laid out together and apart from the rest of
// the row: its type, its limits and its limit texts, read once when the thresholds are set.
// A limit text is none, a number, or a text that does not read as one (its error is logged
// by each evaluation that needs it).
struct alignas(64) ThresholdLimits {
    enum class Kind : std::uint8_t { Status, Limits, Script, Other };  // Type "0", "1", "2", any other
    enum class Text : std::uint8_t { None, Number, Bad };
    Kind Type = Kind::Other;
    Text UpperState = Text::None, LowerState = Text::None, TopRecoverState = Text::None,
         BottomRecoverState = Text::None;
    double TopLimit = 0, BottomLimit = 0;
    double Upper = 0, Lower = 0, TopRecover = 0, BottomRecover = 0;  // UpperLimit, LowerLimit, ... as read
};

// A threshold map as set on a device, with what its evaluations read of every threshold.
// Immutable once built.
class ThresholdSet {
public:
    explicit ThresholdSet(ThresholdMap map);
    ThresholdSet(const ThresholdSet&) = delete;
    ThresholdSet& operator=(const ThresholdSet&) = delete;

    // A point's thresholds and what is read of them, one per threshold in the same order.
    struct Entry {
        const std::vector<AlarmThreshold>* List = nullptr;
        const ThresholdLimits* Limits = nullptr;
    };

    const ThresholdMap& Map() const { return map_; }
    // The point's entry; none for a point without thresholds.
    const Entry* Find(const std::string& pointCode) const;

private:
    struct Keyed {
        std::string Code;
        Entry Thresholds;
    };
    struct Slot {
        std::size_t Hash = 0;
        std::uint32_t Index = 0;  // the entry's position + 1; 0 for a free slot
    };

    ThresholdMap map_;
    std::vector<ThresholdLimits> limits_;
    std::vector<Keyed> entries_;
    std::vector<Slot> slots_;  // open addressing; a power of two, at least twice the entries
};

using VcThresholdMap = std::unordered_map<std::string, AlarmThreshold>;

// Splits thresholds: type exactly "3" to the value-change map (a later one of a point
// replaces an earlier one), all others appended to the point's list in order.
void SplitThresholds(const std::vector<AlarmThreshold>& all, ThresholdMap& thresholds, VcThresholdMap& vc);

}  // namespace ranvex::protocol::base
