#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/config/protocol_instance.h"

namespace ranvex::models::config {

// The protocol words, as stored in instances and models; compared byte for byte.
inline constexpr char kModbus[] = "modbus";
inline constexpr char kIec104[] = "iec104";
inline constexpr char kDianzong[] = "dianzong";
inline constexpr char kSnmp[] = "snmp";
inline constexpr char kBacnet[] = "bacnet";

// Where a protocol keeps a setting in a stored column named for another meaning. The drivers
// read their settings through these, and the workbook fills the same columns.
template <class T>
using StoredColumn = T ProtocolInstance::*;

struct SnmpColumns {
    StoredColumn<std::int64_t> Version = &ProtocolInstance::BaudRate;        // 1, 2 (v2c) or 3
    StoredColumn<std::int64_t> SecurityLevel = &ProtocolInstance::DataBits;  // v3: 1 to 4
    StoredColumn<std::string> ContextName = &ProtocolInstance::Parity;       // v3
    StoredColumn<std::string> PrivacyProtocol = &ProtocolInstance::ModType;  // v3
    // v1/v2c: the read community; v3: the user of both clients.
    StoredColumn<std::string> ReadCommunity = &ProtocolInstance::ReadCommunity;
    // v1/v2c: the write community; v3: the authentication passphrase.
    StoredColumn<std::string> AuthPassword = &ProtocolInstance::AuthPassword;
};
inline constexpr SnmpColumns kSnmpColumns{};

struct Iec104Columns {
    StoredColumn<std::int64_t> CauseSize = &ProtocolInstance::BaudRate;
    StoredColumn<std::int64_t> CommonAddrSize = &ProtocolInstance::DataBits;
    StoredColumn<std::int64_t> InfoObjAddrSize = &ProtocolInstance::StopBits;
    StoredColumn<std::int64_t> ConnectTimeout = &ProtocolInstance::Timeout;       // t0, seconds
    StoredColumn<std::int64_t> ReconnectInterval = &ProtocolInstance::Retries;    // milliseconds
    StoredColumn<std::int64_t> InterrogationPeriod = &ProtocolInstance::Period;
};
inline constexpr Iec104Columns kIec104Columns{};

// Which columns of a workbook point row count for the points of a protocol word.
struct PointColumns {
    std::size_t MinCells = 0;       // a row of fewer cells is rejected with ShortReason
    std::string_view ShortReason = {};
    bool Registers = false;         // the function is required; data type, bit field and the data-type rule count
    bool Addressed = false;         // start and length are integers
    bool BitFieldSetsType = false;  // a bit field makes the data type 1
    bool DataFlagAtZero = false;    // data type 1 needs start 0
    bool RequiresVersion = false;   // the version is required
    std::string_view ObjectType = {};  // the object type of an empty cell
};

// What the system knows of each protocol word, whether or not its driver is built in.
// The engine's protocol table (task/protocol_table.h) gives each word its registry and
// driver.
struct ProtocolWord {
    std::string_view Word;
    std::string_view StopNotice;  // logged once all running instances of the word were told to stop
    bool KeepsPeriod = false;     // collection takes the stored period as it is (else raised to 100)
    bool StoreRaisesPeriod = false;  // the store raises a period below 100 to 100
    // A device added to a running instance takes the running instance's period (else the
    // stored instance's).
    bool AddedDeviceTakesRunningPeriod = false;
    // The workbook: the sheet of the word's instances (empty: none), whether its devices must
    // give their address, and which point columns count.
    std::string_view InstanceSheet = {};
    bool DeviceNeedsAddress = false;
    PointColumns Points = {};
};

// The words in lookup order: Modbus, IEC 104, PowerBus, SNMP, BACnet.
inline constexpr auto kProtocolWords = std::to_array<ProtocolWord>({
    {kModbus, "调用modbus协议示例停止完成", false, true, true, "Modbus协议实例", true,
     {.MinCells = 5,
      .ShortReason = "行 modbus功能码 未配置, modbus协议的点位必须配置此属性!",
      .Registers = true,
      .Addressed = true,
      .BitFieldSetsType = true}},
    {kIec104, "调用IEC104协议示例停止完成", true, false, true, "IEC04协议实例", true, {.Addressed = true}},
    {kDianzong, "调用电总协议示例停止完成", false, false, false, "PowerBus协议实例", true,
     {.MinCells = 23,
      .ShortReason = "行配置错误，PowerBus版本号不能为空!",
      .Registers = true,
      .Addressed = true,
      .DataFlagAtZero = true,
      .RequiresVersion = true}},
    {kSnmp, "调用SNMP协议示例停止完成", false, false, false, "Snmp协议实例", false,
     {.MinCells = 21, .ShortReason = "行配置错误，Snmp OID不能为空!", .ObjectType = "GET"}},
    {kBacnet, "调用Bacnet协议示例停止完成", false, false, false},
});

// The index of a word in kProtocolWords; its size for any other text.
constexpr std::size_t ProtocolWordIndex(std::string_view word) {
    std::size_t i = 0;
    while (i < kProtocolWords.size() && kProtocolWords[i].Word != word) ++i;
    return i;
}

// The entry of a word, or nullptr for any other text.
constexpr const ProtocolWord* FindProtocolWord(std::string_view word) {
    const std::size_t i = ProtocolWordIndex(word);
    return i < kProtocolWords.size() ? &kProtocolWords[i] : nullptr;
}

// The instance sheet of a word; empty for a word without one or any other text. Through the
// index, not the entry: GCC does not take an inline variable's address for non-null in
// constant expressions.
constexpr std::string_view InstanceSheetOf(std::string_view word) {
    const std::size_t i = ProtocolWordIndex(word);
    return i < kProtocolWords.size() ? kProtocolWords[i].InstanceSheet : std::string_view{};
}

// The period of a running instance and its devices: the stored one raised to 100 when
// lower, unless the word keeps it. An unknown word is raised.
constexpr std::int64_t RunPeriod(std::string_view word, std::int64_t stored) {
    const ProtocolWord* p = FindProtocolWord(word);
    if (p != nullptr && p->KeepsPeriod) return stored;
    return stored < 100 ? 100 : stored;
}

// The period as stored: raised to 100 when lower for the words whose store raises it.
constexpr std::int64_t StoredPeriod(std::string_view word, std::int64_t period) {
    const ProtocolWord* p = FindProtocolWord(word);
    if (p != nullptr && p->StoreRaisesPeriod && period < 100) return 100;
    return period;
}

}  // namespace ranvex::models::config
