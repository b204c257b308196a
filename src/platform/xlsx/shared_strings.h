#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/xlsx/archive.h"

namespace ranvex::platform::xlsx::detail {

// The shared strings of a workbook, end to end in one pool: a string item's text is its
// plain text or its rich-text runs joined, phonetic runs left out.
class SharedStrings {
public:
    // Streams the part, if the archive has it, holding at most max_shared_strings items.
    Result<void> Load(Archive& archive, const std::string& part, const Limits& limits);

    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        std::uint64_t from = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(pool_).substr(from, ends_[i] - from);
    }

private:
    std::string pool_;                 // the shared strings, end to end
    std::vector<std::uint64_t> ends_;  // where each shared string ends in the pool
};

}  // namespace ranvex::platform::xlsx::detail
