/*
 * Describes how an alarm record maps to its database table. Each row ties a member of the struct
 * to its column name and its camel-case key, with flags for the primary key and for columns that
 * must or may not be null. A member added to the struct needs a row here to be part of the
 * mapping.
 */
#include "models/alarm/alarm.h"

namespace ranvex::models::alarm {

const platform::orm::Table<Alarm>& Alarm::Schema() {
    using namespace platform::orm::flag;
    using T = Alarm;
    // Built on the first call and then shared; C++ makes this initialisation thread-safe, and the
    // returned reference stays valid until static destruction. ID comes from the base struct, and
    // EndTime is the one nullable entry, since an active alarm has no end.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPrimaryKey},
            {"DeviceCategory", "device_category", &T::DeviceCategory, "deviceCategory"},
            {"DeviceType", "device_type", &T::DeviceType, "deviceType"},
            {"DeviceName", "device_name", &T::DeviceName, "deviceName"},
            {"DeviceCode", "device_code", &T::DeviceCode, "deviceCode", kNotNull},
            {"ModelCode", "model_code", &T::ModelCode, "modelCode"},
            {"PointCode", "point_code", &T::PointCode, "pointCode", kNotNull},
            {"ThresholdType", "threshold_type", &T::ThresholdType, "thresholdType"},
            {"Location", "location", &T::Location, "location"},
            {"LocationIds", "location_ids", &T::LocationIds, "locationIds"},
            {"LocationName", "location_name", &T::LocationName, "locationName"},
            {"Source", "source", &T::Source, "source"},
            {"Value", "value", &T::Value, "value"},
            {"Type", "type", &T::Type, "type", kNotNull},
            {"Level", "level", &T::Level, "level", kNotNull},
            {"Content", "content", &T::Content, "content"},
            {"StartTime", "start_time", &T::StartTime, "startTime", kNotNull},
            {"EndTime", "end_time", &T::EndTime, "endTime", kNullable, "NULL"},
            {"Tag", "tag", &T::Tag, "tag"},
            {"TypeTag", "type_tag", &T::TypeTag, "typeTag"},
            {"State", "state", &T::State, "state", kNotNull},
        },
        {});
    return table;
}

}  // namespace ranvex::models::alarm
