/*
 * Maps the configuration structs to database tables and JSON keys. Each Schema() builds one table
 * description on its first call and hands out a reference to that same object afterwards, so the
 * column list, the JSON names and the indexes of a struct live in a single place. Every column
 * entry ties a struct member to a column name and a JSON key, with optional flags and a default
 * value after them. The tables share no state with one another. ToJson at the end stands apart: it
 * builds its JSON by hand, without a table description.
 */
#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/import_record.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/system_config.h"

namespace ranvex::models::config {

namespace {
using namespace platform::orm::flag;
// The using directive above reaches the enclosing namespace too, which is why the tables below can
// write kNotNull, kSecret or kNotStored without a qualifier.
constexpr unsigned kPk = kPrimaryKey;
// Flags are bits joined with |. This pair is shared by the code columns of protocol instances,
// device models, devices and points. Other tables hold such codes in model_code, device_code and
// point_code, and no link between them is declared here, so a code changed after insertion would
// leave those rows naming the old one.
constexpr unsigned kCode = kNotNull | kInsertOnly;
}  // namespace

// One row carries the settings of several kinds of connection side by side: address and port,
// serial line values, credentials and timeouts. Only name and code are marked not null beside the
// primary key, so settings that don't apply to a row's protocol need no value at the schema level.
const platform::orm::Table<ProtocolInstance>& ProtocolInstance::Schema() {
    using T = ProtocolInstance;
    // A function-local static is constructed once, on the first call, and the language makes
    // concurrent first calls wait for it. If construction throws, the next call tries again.
    // Entries are positional: member label, column, member pointer, JSON key, then flags and
    // default. For example, ReadCommunity is stored in read_community, appears in JSON as
    // readCommunity and carries kSecret; a new credential column needs that flag as well to be
    // handled like the three that have it.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPk},
            {"Name", "name", &T::Name, "name", kNotNull},
            {"Code", "code", &T::Code, "code", kCode},
            {"Description", "description", &T::Description, "description"},
            {"Protocol", "protocol", &T::Protocol, "protocol"},
            {"Ip", "ip", &T::Ip, "ip"},
            {"Port", "port", &T::Port, "port"},
            {"Transport", "transport", &T::Transport, "transport"},
            {"ReadCommunity", "read_community", &T::ReadCommunity, "readCommunity", kSecret},
            {"AuthProtocol", "auth_protocol", &T::AuthProtocol, "authProtocol"},
            {"AuthPassword", "auth_password", &T::AuthPassword, "authPassword", kSecret},
            {"PrivPassword", "priv_password", &T::PrivPassword, "privPassword", kSecret},
            {"ModType", "mod_type", &T::ModType, "modType"},
            {"BaudRate", "baud_rate", &T::BaudRate, "baudRate"},
            {"DataBits", "data_bits", &T::DataBits, "dataBits"},
            {"StopBits", "stop_bits", &T::StopBits, "stopBits"},
            {"Parity", "parity", &T::Parity, "parity"},
            {"BacnetDeviceId", "bacnet_device_id", &T::BacnetDeviceId, "bacnetDeviceId"},
            {"Timeout", "timeout", &T::Timeout, "timeout"},
            {"Retries", "retries", &T::Retries, "retries"},
            {"SendUnAckLimitK", "send_un_ack_limit_k", &T::SendUnAckLimitK, "sendUnAckLimitK"},
            {"SendUnAckTimeout1", "send_un_ack_timeout1", &T::SendUnAckTimeout1, "sendUnAckTimeout1"},
            {"RecvUnAckTimeout2", "recv_un_ack_timeout2", &T::RecvUnAckTimeout2, "recvUnAckTimeout2"},
            {"IdleTimeout3", "idle_timeout3", &T::IdleTimeout3, "idleTimeout3"},
            {"RecvUnAckLimitW", "recv_un_ack_limit_w", &T::RecvUnAckLimitW, "recvUnAckLimitW"},
            {"Period", "period", &T::Period, "period"},
            {"State", "state", &T::State, "state"},
        },
        {
            {"idx_protocol_instance_name", {"name"}},
            {"idx_protocol_instance_code", {"code"}, true},
            {"idx_protocol_instance_protocol", {"protocol"}},
        });
    // The reference stays valid until static objects are destroyed at program exit, so callers may
    // keep it instead of asking again.
    return table;
}

// Protocol is required here, while the protocol column of a protocol instance is not. A struct
// field left out of this list has no column and no JSON key in the description, so adding a member
// to the struct alone is not enough.
const platform::orm::Table<DeviceModel>& DeviceModel::Schema() {
    using T = DeviceModel;
    // The third value of an index entry marks it as unique. Here only code has it, so two models
    // may share a name but not a code.
    static const platform::orm::Table<T> table(TableName(),
                                               {
                                                   {"ID", "id", &T::ID, "id", kPk},
                                                   {"Name", "name", &T::Name, "name", kNotNull},
                                                   {"Code", "code", &T::Code, "code", kCode},
                                                   {"Protocol", "protocol", &T::Protocol, "protocol", kNotNull},
                                               },
                                               {
                                                   {"idx_device_model_name", {"name"}},
                                                   {"idx_unique_model_code", {"code"}, true},
                                                   {"idx_device_model_protocol", {"protocol"}},
                                               });
    return table;
}

// A device names its model through model_code, which is indexed but not unique, so many devices
// can use one model. The column isn't marked not null, unlike pi_code, so code reading a device
// must be ready for one without a model.
const platform::orm::Table<Device>& Device::Schema() {
    using T = Device;
    // UseModelMethod has an empty column name together with kNotStored: it keeps a JSON key but
    // has no place in the table, and the two settings belong together. Where a default is given,
    // as in 0, "false", the 0 is the empty flag set, needed only to reach the default's position.
    // Defaults are written as text even for numbers, as "0" for push_type shows.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPk},
            {"Name", "name", &T::Name, "name", kNotNull},
            {"Code", "code", &T::Code, "code", kCode},
            {"ModelCode", "model_code", &T::ModelCode, "modelCode"},
            {"UseModelMethod", "", &T::UseModelMethod, "useModelMethod", kNotStored},
            {"SlaveId", "slave_id", &T::SlaveId, "slaveId"},
            {"ReadInterval", "read_interval", &T::ReadInterval, "readInterval"},
            {"PiCode", "pi_code", &T::PiCode, "piCode", kNotNull},
            {"Category", "category", &T::Category, "category"},
            {"Type", "type", &T::Type, "type"},
            {"Floor", "floor", &T::Floor, "floor"},
            {"Room", "room", &T::Room, "room"},
            {"Location", "location", &T::Location, "location"},
            {"LocationIds", "location_ids", &T::LocationIds, "locationIds"},
            {"LocationName", "location_name", &T::LocationName, "locationName"},
            {"LocationDetail", "location_detail", &T::LocationDetail, "locationDetail"},
            {"OfflineDurationCycle", "offline_duration_cycle", &T::OfflineDurationCycle, "offlineDurationCycle"},
            {"OfflineRetryPeriod", "offline_retry_period", &T::OfflineRetryPeriod, "offlineRetryPeriod"},
            {"OfflineAlarmFlag", "offline_alarm_flag", &T::OfflineAlarmFlag, "offlineAlarmFlag", 0, "false"},
            {"OfflineAlarmLevel", "offline_alarm_level", &T::OfflineAlarmLevel, "offlineAlarmLevel"},
            {"OfflineAlarmContent", "offline_alarm_content", &T::OfflineAlarmContent, "offlineAlarmContent"},
            {"OfflineAlarmDurationCycle", "offline_alarm_duration_cycle", &T::OfflineAlarmDurationCycle,
             "offlineAlarmDurationCycle"},
            {"FastOfflineNum", "fast_offline_num", &T::FastOfflineNum, "fastOfflineNum"},
            {"TypeTag", "type_tag", &T::TypeTag, "typeTag"},
            {"UseAlarmShield", "use_alarm_shield", &T::UseAlarmShield, "useAlarmShield", 0, "false"},
            {"PushToMq", "push_to_mq", &T::PushToMq, "pushToMq", 0, "false"},
            {"PushType", "push_type", &T::PushType, "pushType", 0, "0"},
            {"PushPeriod", "push_period", &T::PushPeriod, "pushPeriod", 0, "0"},
            {"ContinuePushPeriod", "continue_push_period", &T::ContinuePushPeriod, "continuePushPeriod", 0, "0"},
            {"State", "state", &T::State, "state"},
        },
        {
            {"idx_device_name", {"name"}},
            {"idx_device_code", {"code"}, true},
            {"idx_device_model_code", {"model_code"}},
            {"idx_device_pi_code", {"pi_code"}},
            {"idx_device_category", {"category"}},
            {"idx_device_location", {"location"}},
        });
    return table;
}

// A point can carry a model_code, a device_code or both; neither is marked not null, so the schema
// itself doesn't demand an owner. Unlike the other tables with a code column, code alone doesn't
// identify a row here.
const platform::orm::Table<Point>& Point::Schema() {
    using T = Point;
    // Uniqueness lies in index_mdp, over code, model_code and device_code together. Code "T1" may
    // thus exist for model "A" and again for model "B", but not twice for the same model and
    // device codes. A lookup by code alone can therefore return several rows. The separate
    // model_code and device_code indexes serve searches by owner, which can't use the combined
    // index well because it starts with code.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPk},
            {"Name", "name", &T::Name, "name", kNotNull},
            {"Code", "code", &T::Code, "code", kCode},
            {"ModelCode", "model_code", &T::ModelCode, "modelCode"},
            {"DeviceCode", "device_code", &T::DeviceCode, "deviceCode"},
            {"Function", "function", &T::Function, "function"},
            {"Start", "start", &T::Start, "start"},
            {"Length", "length", &T::Length, "length"},
            {"Ver", "ver", &T::Ver, "ver"},
            {"Cid1", "cid1", &T::Cid1, "cid1"},
            {"CommdInfo", "commd_info", &T::CommdInfo, "commdInfo"},
            {"ReportId", "report_id", &T::ReportId, "reportId"},
            {"BinaryPosition", "binary_position", &T::BinaryPosition, "binaryPosition"},
            {"BinaryLength", "binary_length", &T::BinaryLength, "binaryLength"},
            {"ObjectType", "object_type", &T::ObjectType, "objectType"},
            {"InstanceNum", "instance_num", &T::InstanceNum, "instanceNum"},
            {"ValueFormula", "value_formula", &T::ValueFormula, "valueFormula"},
            {"WriteValueFormula", "write_value_formula", &T::WriteValueFormula, "writeValueFormula"},
            {"ReadSeparately", "read_separately", &T::ReadSeparately, "readSeparately", 0, "false"},
            {"DataType", "data_type", &T::DataType, "dataType"},
            {"OfflineValue", "offline_value", &T::OfflineValue, "offlineValue"},
            {"Unit", "unit", &T::Unit, "unit"},
            {"UseValueChange", "use_value_change", &T::UseValueChange, "useValueChange", 0, "false"},
            {"VcDurationCycle", "vc_duration_cycle", &T::VcDurationCycle, "vcDurationCycle"},
            {"VcLevel", "vc_level", &T::VcLevel, "vcLevel"},
            {"VcContent", "vc_content", &T::VcContent, "vcContent"},
            {"UseAlarm", "use_alarm", &T::UseAlarm, "useAlarm", 0, "false"},
        },
        {
            {"idx_point_name", {"name"}},
            {"index_mdp", {"code", "model_code", "device_code"}, true},
            {"idx_point_code", {"code"}},
            {"idx_point_model_code", {"model_code"}},
            {"idx_point_device_code", {"device_code"}},
        });
    return table;
}

// No index here is unique, so the schema allows several thresholds for one point, even of the same
// type. Code that expects a single row has to enforce that itself.
const platform::orm::Table<AlarmThreshold>& AlarmThreshold::Schema() {
    using T = AlarmThreshold;
    // Point_code, type and content are required; device_code and model_code may be missing. The
    // status value and the upper, top, bottom and lower limits each have a matching level column,
    // whereas the two recover values have none. A new limit that raises its own level therefore
    // needs two entries.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPk},
            {"DeviceCode", "device_code", &T::DeviceCode, "deviceCode"},
            {"ModelCode", "model_code", &T::ModelCode, "modelCode"},
            {"PointCode", "point_code", &T::PointCode, "pointCode", kNotNull},
            {"Type", "type", &T::Type, "type", kNotNull},
            {"TypeTag", "type_tag", &T::TypeTag, "typeTag"},
            {"Tag", "tag", &T::Tag, "tag"},
            {"StatusValue", "status_value", &T::StatusValue, "statusValue"},
            {"UpperLimit", "upper_limit", &T::UpperLimit, "upperLimit"},
            {"TopLimit", "top_limit", &T::TopLimit, "topLimit"},
            {"TopRecover", "top_recover", &T::TopRecover, "topRecover"},
            {"BottomRecover", "bottom_recover", &T::BottomRecover, "bottomRecover"},
            {"BottomLimit", "bottom_limit", &T::BottomLimit, "bottomLimit"},
            {"LowerLimit", "lower_limit", &T::LowerLimit, "lowerLimit"},
            {"StatusLevel", "status_level", &T::StatusLevel, "statusLevel"},
            {"UpperLevel", "upper_level", &T::UpperLevel, "upperLevel"},
            {"TopLevel", "top_level", &T::TopLevel, "topLevel"},
            {"BottomLevel", "bottom_level", &T::BottomLevel, "bottomLevel"},
            {"LowerLevel", "lower_level", &T::LowerLevel, "lowerLevel"},
            {"Content", "content", &T::Content, "content", kNotNull},
            {"Duration", "duration", &T::Duration, "duration"},
            {"DurationCycle", "duration_cycle", &T::DurationCycle, "durationCycle"},
        },
        {
            {"idx_alarm_threshold_device_code", {"device_code"}},
            {"idx_alarm_threshold_model_code", {"model_code"}},
            {"idx_alarm_threshold_point_code", {"point_code"}},
            {"idx_alarm_threshold_type", {"type"}},
        });
    return table;
}

// Neither a unique code nor an index guards this table, so nothing in the description keeps it to
// one row.
const platform::orm::Table<SystemConfig>& SystemConfig::Schema() {
    using T = SystemConfig;
    // The JSON key of c_code is "ccode", not the "cCode" that the camel-case pattern of the other
    // columns would give, so a key derived from the column name would miss it. NameServers is one
    // text column holding the whole comma-joined list, which readers must split themselves.
    static const platform::orm::Table<T> table(
        TableName(),
        {
            {"ID", "id", &T::ID, "id", kPk},
            {"CCode", "c_code", &T::CCode, "ccode"},
            {"HeartBeatUrl", "heart_beat_url", &T::HeartBeatUrl, "heartBeatUrl"},
            {"HeartBeatPeriod", "heart_beat_period", &T::HeartBeatPeriod, "heartBeatPeriod"},
            {"HeartBeatFailedCount", "heart_beat_failed_count", &T::HeartBeatFailedCount, "heartBeatFailedCount"},
            {"HeartBeatFailedPeriod", "heart_beat_failed_period", &T::HeartBeatFailedPeriod,
             "heartBeatFailedPeriod"},
            {"NameServers", "name_servers", &T::NameServers, "nameServers"},
            {"Retry", "retry", &T::Retry, "retry"},
            {"DataTopic", "data_topic", &T::DataTopic, "dataTopic"},
        },
        {});
    return table;
}

const platform::orm::Table<ImportRecord>& ImportRecord::Schema() {
    using T = ImportRecord;
    // The empty last list means no indexes beyond the primary key, so a search by state or file
    // path has no index to use. CreateTime is the one column here with the kCreateTime flag.
    static const platform::orm::Table<T> table(TableName(),
                                               {
                                                   {"ID", "id", &T::ID, "id", kPk},
                                                   {"FilePath", "file_path", &T::FilePath, "filePath"},
                                                   {"CreateTime", "create_time", &T::CreateTime, "createTime",
                                                    kCreateTime},
                                                   {"Result", "result", &T::Result, "result"},
                                                   {"State", "state", &T::State, "state"},
                                               },
                                               {});
    return table;
}

// Gives the short form of a model, without its protocol. Both keys are written even when their
// texts are empty, so a reader can rely on finding them.
nlohmann::ordered_json ToJson(const DeviceModelNoProtocol& row) {
    // Starts as JSON null and becomes an object at the first key assignment. The ordered type
    // keeps insertion order, so "name" comes before "code" in the text, and swapping the
    // assignments would change the output.
    nlohmann::ordered_json j;
    j["name"] = row.Name;
    j["code"] = row.Code;
    return j;
}

}  // namespace ranvex::models::config
