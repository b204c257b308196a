#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/config/protocol_instance.h"
#include "platform/http/http.h"

namespace ranvex::api {

using platform::http::Context;

// Handler groups, one per route group. They hold no state, so any instance serves; every
// handler reads its request and writes the answer envelope.
struct protocolInstanceApi {
    void Query(Context& c) const;
    void QueryAll(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
    void Delete(Context& c) const;
    void Start(Context& c) const;
    void Stop(Context& c) const;
    void Restart(Context& c) const;
    void Enable(Context& c) const;
    void Disable(Context& c) const;
    void WriteData(Context& c) const;
};

struct deviceModelApi {
    void Query(Context& c) const;
    void QueryByPage(Context& c) const;
    void QueryByProtocol(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
    void Delete(Context& c) const;
};

struct deviceApi {
    void Query(Context& c) const;
    void QueryByPi(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
    void Delete(Context& c) const;
    void RefreshDeviceConfig(Context& c) const;
    void Enable(Context& c) const;
    void Disable(Context& c) const;
};

// Points and alarm thresholds share routes and words.
struct pointApi {
    void Query(Context& c) const;
    void QueryByModelOrDeviceCode(Context& c) const;
    void QueryByParams(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
    void Delete(Context& c) const;
    void DeleteByIds(Context& c) const;
};

struct alarmThresholdApi {
    void Query(Context& c) const;
    void QueryByModelOrDeviceCode(Context& c) const;
    void QueryByParams(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
    void Delete(Context& c) const;
    void DeleteByIds(Context& c) const;
};

struct systemConfigApi {
    void Query(Context& c) const;
    void Add(Context& c) const;
    void Update(Context& c) const;
};

struct alarmApi {
    void QueryByDevice(Context& c) const;
    void QueryByPage(Context& c) const;
    void Delete(Context& c) const;
};

struct configFileApi {
    // The workbook upload; answered by the handler installed with SetImportConfigHandler.
    void ImportConfig(Context& c) const;
    void QueryRecord(Context& c) const;
};

struct pingApi {
    // Plain "pong".
    void Ping(Context& c) const;
};

// The handler of POST /config/import, installed by the workbook import before the server
// starts. Until one is installed the route answers the failure envelope.
void SetImportConfigHandler(platform::http::Handler handler);

// Whether start, stop and restart accept the word: one of the protocol table's words,
// compared exactly (letter case counts).
bool isAvailableProtocol(std::string_view word);

// SNMP secrets (read community, passphrases) are answered as this text; an update that sends it back keeps the stored value.
inline constexpr std::string_view kSecretMask = "******";
// The instance as answered: secrets masked when set.
models::config::ProtocolInstance Masked(const models::config::ProtocolInstance& row);
nlohmann::ordered_json PresentInstance(const models::config::ProtocolInstance& row);

}  // namespace ranvex::api
