#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ranvex::models::config {

// The protocol words, as stored in instances and models; compared byte for byte.
inline constexpr char kModbus[] = "modbus";
inline constexpr char kIec104[] = "iec104";
inline constexpr char kDianzong[] = "dianzong";
inline constexpr char kSnmp[] = "snmp";
inline constexpr char kBacnet[] = "bacnet";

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
};

// The five words in lookup order: Modbus, IEC 104, PowerBus, SNMP, BACnet.
inline constexpr std::array<ProtocolWord, 5> kProtocolWords = {{
    {kModbus, "调用modbus协议示例停止完成", false, true, true},
    {kIec104, "调用IEC104协议示例停止完成", true, false, true},
    {kDianzong, "调用电总协议示例停止完成", false, false, false},
    {kSnmp, "调用SNMP协议示例停止完成", false, false, false},
    {kBacnet, "调用Bacnet协议示例停止完成", false, false, false},
}};

// The entry of a word, or nullptr for any other text.
constexpr const ProtocolWord* FindProtocolWord(std::string_view word) {
    for (const auto& p : kProtocolWords) {
        if (p.Word == word) return &p;
    }
    return nullptr;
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
