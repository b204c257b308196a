#pragma once

// Stand-in records until the stored entities land; removed then.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ranvex::protocol::base {
namespace standin {
struct Device {
    std::uint64_t ID = 0;
    std::string Name, Code, ModelCode;
    std::int64_t UseModelMethod = 0;
    std::string SlaveId;
    std::int64_t ReadInterval = 0;
    std::string PiCode, Category, Type, Floor, Room;
    std::uint64_t Location = 0;
    std::string LocationIds, LocationName, LocationDetail;
    std::int64_t OfflineDurationCycle = 0, OfflineRetryPeriod = 0;
    bool OfflineAlarmFlag = false;
    std::string OfflineAlarmLevel, OfflineAlarmContent;
    std::int64_t OfflineAlarmDurationCycle = 0, FastOfflineNum = 0;
    std::string TypeTag;
    bool UseAlarmShield = false, PushToMq = false;
    std::int64_t PushType = 0, PushPeriod = 0, ContinuePushPeriod = 0, State = 0;
};
struct Point {
    std::uint64_t ID = 0;
    std::string Name, Code, ModelCode, DeviceCode, Function;
    std::int64_t Start = 0, Length = 0;
    std::string Ver, Cid1, CommdInfo;
    std::uint64_t ReportId = 0;
    std::int64_t BinaryPosition = 0, BinaryLength = 0;
    std::string ObjectType;
    std::int64_t InstanceNum = 0;
    std::string ValueFormula, WriteValueFormula;
    bool ReadSeparately = false;
    std::int64_t DataType = 0;
    std::string OfflineValue, Unit;
    bool UseValueChange = false;
    std::int64_t VcDurationCycle = 0;
    std::string VcLevel, VcContent;
    bool UseAlarm = false;
};
struct AlarmThreshold {
    std::uint64_t ID = 0;
    std::string DeviceCode, ModelCode, PointCode, Type, TypeTag, Tag, StatusValue, UpperLimit;
    double TopLimit = 0;
    std::string TopRecover, BottomRecover;
    double BottomLimit = 0;
    std::string LowerLimit, StatusLevel, UpperLevel, TopLevel, BottomLevel, LowerLevel, Content;
    std::int64_t Duration = 0, DurationCycle = 0;
};
struct Alarm {
    std::uint64_t ID = 0;
    std::string DeviceCategory, DeviceType, DeviceName, DeviceCode, ModelCode, PointCode, ThresholdType, Location,
        LocationIds, LocationName, Source, Value, Type, Level, Content;
    std::chrono::system_clock::time_point StartTime{};
    std::optional<std::chrono::system_clock::time_point> EndTime;
    std::string Tag, TypeTag, State;
};
}  // namespace standin

using Device = standin::Device;
using Point = standin::Point;
using AlarmThreshold = standin::AlarmThreshold;
using Alarm = standin::Alarm;

}  // namespace ranvex::protocol::base
