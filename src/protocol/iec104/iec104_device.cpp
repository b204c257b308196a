/*
 * Maps received values to a device's points through an index from common address to object address
 * to point. InitDriver builds a new index aside and swaps it in under indexMu_, and resolveData
 * works on the shared snapshot it took, so a new configuration cannot pull points away from a
 * running call. The link parameters have to be set before InitDriver, which checks the addresses
 * against them.
 */
#include "protocol/iec104/iec104_device.h"

#include <charconv>

#include "core/logger.h"
#include "protocol/base/point_prefix.h"
#include "protocol/base/read_batch.h"

namespace ranvex::protocol::iec104 {

namespace {

core::Logger& logger() { return core::AppLogger(); }

// A decimal integer with an optional sign and leading zeros, nothing else.
Result<std::int64_t> parseCommonAddr(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return Fail(ErrorKind::Invalid, "strconv.Atoi: parsing \"" + text + "\": invalid syntax");
    }
    return negative ? -v : v;
}

}  // namespace

Result<void> IEC104Device::InitDriver() {
    auto next = std::make_shared<PointIndex>();
    const auto cfg = Config();
    auto refuse = [&](const Error& e) -> Result<void> {
        logger().Error("IEC104Device Init时处理公共地址配置时发生异常,请检查设备的配置字段slaveId是否为数字",
                       {{"error", e.message}});
        std::lock_guard lock(indexMu_);
        // A refused configuration leaves an empty index, so later values match nothing rather than
        // the points of the previous configuration.
        configMap_ = std::make_shared<const PointIndex>();
        return Fail(e);
    };
    auto own = parseCommonAddr(cfg->Device.SlaveId);
    if (!own) return refuse(own.error());
    internal::iecp5::asdu::Params params;
    {
        std::lock_guard lock(indexMu_);
        params = linkParams_;
    }
    // A common address the encoder refuses would never be interrogated, and one it
    // cuts would reach another station: refused like a non-numeric one.
    for (const auto& p : *cfg->Points) {
        // A point's Length, when not 0, replaces the device's address: with SlaveId "1", a Length
        // of 0 gives address 1 and a Length of 5 gives address 5.
        const std::int64_t ca = p.Length != 0 ? p.Length : *own;
        if (auto r = params.EncodableCommonAddr(ca); !r) {
            return refuse(Error(ErrorKind::Invalid,
                                "point " + p.Code + ", common address " + std::to_string(ca) + ": " + r.error().message));
        }
    }
    // The index stores plain pointers to the rows, so it must also hold the list that owns them.
    next->Rows = cfg->Points;
    const std::string& deviceCode = cfg->Device.Code;
    for (const auto& p : *cfg->Points) {
        // An object address past the link's address size is left out, never wrapped
        // onto another object.
        if (auto r = params.EncodableInfoObjAddr(p.Start); !r) {
            logger().Error(base::PointPrefix(deviceCode, p.Code) + "配置的信息对象地址Start为" +
                               std::to_string(p.Start) + "，超出了信息对象地址长度",
                           {{"error", r.error().message}});
            continue;
        }
        const std::int64_t ca = p.Length != 0 ? p.Length : *own;
        // Of two points with the same pair of addresses, the later one in the list takes the
        // place.
        next->ByAddress[static_cast<int>(ca)].insert_or_assign(static_cast<std::uint32_t>(p.Start), &p);
    }
    std::lock_guard lock(indexMu_);
    configMap_ = std::move(next);
    return {};
}

std::vector<int> IEC104Device::getCommonAddrs() const {
    std::vector<int> out;
    for (const auto& [ca, points] : index()->ByAddress) out.push_back(ca);
    return out;
}

void IEC104Device::resolveData(int commonAddr, const ObjectValues& values) {
    const auto idx = index();
    const auto at = idx->ByAddress.find(commonAddr);
    if (at == idx->ByAddress.end()) return;
    base::ReadBatch batch(*this, values.size());
    for (const auto& [ioa, value] : values) {
        const auto p = at->second.find(ioa);
        // Object addresses without a configured point are passed over.
        if (p != at->second.end()) batch.Add(*p->second, ValueText(value));
    }
    batch.Finish();
    // The cycle end also runs when no value matched a point; only an unknown common address
    // returns before it.
    FinishCollectOper();
}

}  // namespace ranvex::protocol::iec104
