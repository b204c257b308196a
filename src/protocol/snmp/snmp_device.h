#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/base/base_device.h"
#include "protocol/base/wait_group.h"
#include "protocol/snmp/read_group.h"
#include "protocol/snmp/snmp_client.h"

namespace ranvex::protocol::snmp {

// One stored device whose points are objects of its instance's agent.
class SnmpDevice : public base::BaseDevice {
public:
    SnmpDevice(std::string piCode, models::config::Device row, std::int64_t period,
               std::vector<models::config::Point> points);
    ~SnmpDevice() override;

    // One collection of all read groups through the read client; hook runs before
    // each request. True when every request failed, or when there was none.
    bool CollectData(SnmpClient& client, base::WaitGroup& wait, const std::function<void()>& hook);

    // The current read groups (shared, immutable; replaced whole by Init).
    std::shared_ptr<const ReadGroupsMap> ReadGroups() const;

protected:
    Result<void> InitDriver() override;

private:
    void resolveData(const std::vector<VarBind>& answer, const ReadGroup& group, bool byName);

    mutable std::mutex groupsMu_;
    std::shared_ptr<const ReadGroupsMap> groups_ = std::make_shared<ReadGroupsMap>();  // guarded by groupsMu_
};

}  // namespace ranvex::protocol::snmp
