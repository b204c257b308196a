/*
 * Turns alarm threshold rows into a lookup by point code that costs no parsing when alarms are
 * evaluated. SplitThresholds sorts the rows into two maps; ThresholdSet takes over a threshold
 * map, reads the limit texts once and hashes the codes into a probing table that Find walks. The
 * entries hold bare pointers into map_ and limits_, so neither may change or reallocate after
 * construction.
 */
#include "protocol/base/thresholds.h"

#include <functional>
#include <string_view>
#include <utility>

#include "protocol/base/number_text.h"

namespace ranvex::protocol::base {

namespace {

// Writes number only when the text parses. For None and Bad the caller's default of 0 stays in
// place, so the state has to be checked before the number is used.
ThresholdLimits::Text readLimit(const std::string& text, double& number) {
    if (text.empty()) return ThresholdLimits::Text::None;
    auto v = ParseNumber(text);
    if (!v) return ThresholdLimits::Text::Bad;
    number = *v;
    return ThresholdLimits::Text::Number;
}

ThresholdLimits readThreshold(const AlarmThreshold& t) {
    ThresholdLimits l;
    using Kind = ThresholdLimits::Kind;
    l.Type = t.Type == "0" ? Kind::Status : t.Type == "1" ? Kind::Limits : t.Type == "2" ? Kind::Script : Kind::Other;
    l.TopLimit = t.TopLimit;
    l.BottomLimit = t.BottomLimit;
    l.UpperState = readLimit(t.UpperLimit, l.Upper);
    l.LowerState = readLimit(t.LowerLimit, l.Lower);
    l.TopRecoverState = readLimit(t.TopRecover, l.TopRecover);
    l.BottomRecoverState = readLimit(t.BottomRecover, l.BottomRecover);
    return l;
}

std::size_t codeHash(std::string_view code) { return std::hash<std::string_view>{}(code); }

}  // namespace

ThresholdSet::ThresholdSet(ThresholdMap map) : map_(std::move(map)) {
    std::size_t total = 0;
    for (const auto& [code, list] : map_) total += list.size();
    limits_.reserve(total);  // never reallocated: the entries point into it
    entries_.reserve(map_.size());
    for (const auto& [code, list] : map_) {
        if (list.empty()) continue;
        // The pointer is taken before the point's limits are pushed, so it names the slot the
        // first of them will fill: with lists of 2 and 3 thresholds, the entries start at offsets
        // 0 and 2.
        entries_.push_back({code, {&list, limits_.data() + limits_.size()}});
        for (const auto& t : list) limits_.push_back(readThreshold(t));
    }
    if (entries_.empty()) return;
    // Three entries need at least 6 slots and get 8. The power of two lets a mask replace the
    // modulo, and the free half guarantees an empty slot, which is what ends the probing in Find
    // for an unknown code.
    std::size_t size = 1;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.resize(size);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        const std::size_t h = codeHash(entries_[e].Code);
        std::size_t i = h & (size - 1);
        while (slots_[i].Index != 0) i = (i + 1) & (size - 1);
        slots_[i] = {h, static_cast<std::uint32_t>(e + 1)};
    }
}

const ThresholdSet::Entry* ThresholdSet::Find(const std::string& pointCode) const {
    if (slots_.empty()) return nullptr;
    const std::size_t h = codeHash(pointCode);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.Index == 0) return nullptr;
        // The stored hash spares most string comparisons, but different codes can share a hash, so
        // the code itself decides.
        if (s.Hash == h && entries_[s.Index - 1].Code == pointCode) return &entries_[s.Index - 1].Thresholds;
    }
}

void SplitThresholds(const std::vector<AlarmThreshold>& all, ThresholdMap& thresholds, VcThresholdMap& vc) {
    for (const auto& t : all) {
        if (t.Type == "3") {
            vc.insert_or_assign(t.PointCode, t);
        } else {
            thresholds[t.PointCode].push_back(t);
        }
    }
}

}  // namespace ranvex::protocol::base
