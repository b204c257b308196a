#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base/device_alarms.h"
#include "protocol/base/entities.h"

namespace ranvex::protocol::base {

class BaseDevice;

// The values that one answer or data unit brings to a device, added point by point as the
// driver decodes them: each value goes through the point's value formula (a failure is
// logged and leaves the value as decoded), becomes an alarm candidate when the point has
// alarms or value-change alarms, and is logged at info level. Finish stores the values under
// their point codes, pushes those that differ from the stored ones and evaluates the
// candidates, once. A point the driver passes over is simply not added.
//
// The points must outlive the batch (they are rows the caller holds).
class ReadBatch {
public:
    // How the driver words a failed formula: "读取的数据使用公式..." or, with the value,
    // "读取的数据(<value>)使用公式...".
    enum class FormulaText { Plain, WithValue };

    ReadBatch(BaseDevice& device, std::size_t expected, FormulaText wording = FormulaText::Plain);
    // Values added but not finished (a failure ended the decoding) are still stored, unpushed.
    ~ReadBatch();
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

    // One point's value text as the driver decoded it.
    void Add(const Point& point, std::string value);
    // Stores the values, then the change push and the alarm evaluation.
    void Finish();

private:
    struct Entry {
        const Point* point;
        std::string value;
        bool changed;  // the value differs from the text stored before (none counts as empty)
    };

    // Stores every entry, marking those that changed the stored text.
    void store();

    BaseDevice& device_;
    const std::shared_ptr<const Device> row_;
    const FormulaText wording_;
    const bool info_;
    bool finished_ = false;
    std::vector<Entry> entries_;
};

}  // namespace ranvex::protocol::base
