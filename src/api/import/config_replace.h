#pragma once
// Replacement of the stored configuration by that of a workbook, as one transaction.

#include <optional>
#include <string>

#include "api/excel/config_excel.h"
#include "platform/error/error.h"

namespace ranvex::api {

// The steps of a replacement, in the order they run.
enum class ReplaceStep {
    CollectorCode,    // the upload's collector code, stored before anything is removed
    DeleteInstances,  // every protocol instance, device and device point
    DeleteModels,     // every device model and model point
    Instances,
    Models,
    Devices,
    Points,
    Thresholds,
};

struct ReplaceFailure {
    ReplaceStep step;
    Error error;
};

// The collector code an import sets, and whether storing it failed. Its failure alone
// does not fail the replacement (the rest is stored); it is not applied here.
struct CollectorCodeChange {
    std::string code;
    std::optional<Error> failed;
};

// Stores the collector code when one is given, deletes the stored protocol instances,
// devices, device models and points, then stores the workbook's instances, models, devices
// and points and adds its thresholds, through the store services' DeleteAll and BatchAdd,
// all in one transaction of the configuration database. On any failure nothing is
// changed, the code included, and the failing step is reported.
std::optional<ReplaceFailure> ReplaceConfiguration(const ConfigRecords& records, CollectorCodeChange* code = nullptr);

}  // namespace ranvex::api
