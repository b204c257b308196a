#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/protocol_word.h"
#include "platform/error/error.h"
#include "platform/xlsx/workbook.h"

namespace ranvex::api {

// The sheets of a configuration workbook, in reading order.
// The instance sheets are those of the protocol table's words.
inline constexpr std::array<std::string_view, 8> kConfigSheets = {
    models::config::InstanceSheetOf(models::config::kModbus),
    models::config::InstanceSheetOf(models::config::kIec104),
    models::config::InstanceSheetOf(models::config::kSnmp),
    models::config::InstanceSheetOf(models::config::kDianzong),
    "设备模型", "设备", "监测点", "阈值",
};

// Row messages one import keeps (logs and writes to its result); the messages of later
// rejected rows are only counted, in one line per sheet.
inline constexpr std::size_t kMaxRowMessages = 1000;

// What reading one sheet gave.
struct SheetReport {
    std::string_view sheet;
    std::optional<Error> failure;       // set when the sheet could not be read at all
    std::vector<std::string> messages;  // one per rejected row, in row order, while the import keeps them
    std::uint64_t omitted = 0;          // rejected rows past the import's kMaxRowMessages
};

// The line that counts the row messages a sheet left out.
std::string OmittedRowsMessage(std::string_view sheet, std::uint64_t omitted);

// The accepted rows, in sheet order then row order.
struct ConfigRecords {
    std::vector<models::config::ProtocolInstance> instances;  // the four instance sheets together
    std::vector<models::config::DeviceModel> models;
    std::vector<models::config::Device> devices;
    std::vector<models::config::Point> points;
    std::vector<models::config::AlarmThreshold> thresholds;
};

// Lookups from one sheet to those read before it.
struct ConfigLookups {
    std::map<std::string, std::string, std::less<>> instances;  // instance code -> protocol word
    std::map<std::string, std::string, std::less<>> models;     // model code -> the model's protocol text
    std::map<std::string, std::string, std::less<>> devices;    // device code -> its instance's protocol word
};

// Reads the sheets of one configuration workbook, one at a time and in the
// order of kConfigSheets, building the lookups as it goes. Each rejected row is
// logged at error level; nothing is stored.
class ConfigWorkbookReader {
public:
    using SheetRows = std::function<Result<std::vector<platform::xlsx::Row>>(std::string_view sheet)>;
    // Streams the filled rows of a sheet, as Workbook::EachRow.
    using SheetStream = std::function<Result<void>(std::string_view sheet, const platform::xlsx::RowVisitor& visit)>;

    explicit ConfigWorkbookReader(SheetRows rows);
    explicit ConfigWorkbookReader(SheetStream rows);
    // Reads from an open workbook, which must outlive the reader.
    explicit ConfigWorkbookReader(platform::xlsx::Workbook& workbook);

    // Reads the sheet kConfigSheets[index]; call it for 0 to 7 in turn.
    SheetReport ReadSheet(std::size_t index);

    const ConfigRecords& Records() const { return records_; }
    ConfigRecords TakeRecords() { return std::move(records_); }
    const ConfigLookups& Lookups() const { return lookups_; }

private:
    SheetStream rows_;
    ConfigRecords records_;
    ConfigLookups lookups_;
    std::size_t kept_ = 0;  // row messages kept so far by this import
};

// All eight sheets of a workbook, read in order.
struct ConfigWorkbook {
    std::vector<SheetReport> sheets;
    ConfigRecords records;
};
ConfigWorkbook ReadConfigWorkbook(platform::xlsx::Workbook& workbook);

}  // namespace ranvex::api
