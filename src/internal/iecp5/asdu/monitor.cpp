/*
 * Turns the objects of monitor-direction data units into typed lists or records. The list decoders
 * mostly share decodeList, which walks the objects, while a small callback reads the octets
 * particular to the type. The ASDU is a cursor: each Decode call consumes octets, so the calls
 * have to follow the wire order of address, value, quality and time tag. A type outside a
 * decoder's set raises DecodeFailure through tagOf.
 */
#include "internal/iecp5/asdu/monitor.h"

namespace ranvex::internal::iecp5::asdu {

namespace {

// Selects how many time octets follow an element: none, the three of CP24 or the seven of CP56.
enum class Tag { None, CP24, CP56 };

// The time-tag form of the type within a decoder's three types (0 where a form
// does not exist).
Tag tagOf(TypeID t, int plain, int cp24, int cp56) {
    // The tests against 0 keep a unit of type 0 from matching a form that the decoder does not
    // have.
    if (plain != 0 && t == plain) return Tag::None;
    if (cp24 != 0 && t == cp24) return Tag::CP24;
    if (cp56 != 0 && t == cp56) return Tag::CP56;
    throw DecodeFailure(kErrTypeIdNotMatch);
}

// Consumes nothing for an untagged type and leaves the time at its default value.
Time readTag(ASDU& a, Tag tag) {
    switch (tag) {
        case Tag::CP24: return a.DecodeCP24Time2a();
        case Tag::CP56: return a.DecodeCP56Time2a();
        case Tag::None: break;
    }
    return Time{};
}

// The loop every list decoder runs: object addresses (consecutive under the
// sequence bit), the element's value octets, then its time tag by type.
template <class Info, class Element>
std::vector<Info> decodeList(ASDU& a, int plain, int cp24, int cp56, Element element) {
    std::vector<Info> out;
    // Number is the object count from the unit's header, at most 127 by its seven-bit field; 0
    // gives an empty list.
    out.reserve(a.Variable.Number);
    InfoObjAddr ioa = 0;
    for (int i = 0; i < a.Variable.Number; ++i) {
        // With the sequence bit, one address is on the wire and the rest are counted from it:
        // three objects from address 100 become 100, 101 and 102. Without the bit, each object
        // brings its own address, and skipping one would shift all later reads.
        if (i == 0 || !a.Variable.IsSequence) {
            ioa = a.DecodeInfoObjAddr();
        } else {
            ++ioa;
        }
        // The element has to be read before the tag, because the tag follows the value octets on
        // the wire.
        Info info = element(ioa);
        info.Time = readTag(a, tagOf(a.Type, plain, cp24, cp56));
        out.push_back(info);
    }
    return out;
}

}  // namespace

StepPosition ParseStepPosition(std::uint8_t b) {
    StepPosition s;
    // Sign-extends a seven-bit two's complement number: 0x3F is 63, 0x40 is -64 and 0x7F is 63 -
    // 64 = -1. Bit 7 is not part of the value.
    s.Val = (b & 0x40) ? static_cast<int>(b & 0x3F) - 64 : static_cast<int>(b & 0x3F);
    s.HasTransient = (b & 0x80) != 0;
    return s;
}

CauseOfInitial ParseCauseOfInitial(std::uint8_t b) { return {static_cast<std::uint8_t>(b & 0x7F), (b & 0x80) != 0}; }

std::vector<SinglePointInfo> GetSinglePoint(ASDU& a) {
    return decodeList<SinglePointInfo>(a, M_SP_NA_1, M_SP_TA_1, M_SP_TB_1, [&](InfoObjAddr ioa) {
        const std::uint8_t b = a.DecodeByte();
        // Value and quality share one octet: 0x81 gives true with quality 0x80. Bits 1 to 3 are
        // dropped.
        return SinglePointInfo{ioa, (b & 0x01) != 0, static_cast<QualityDescriptor>(b & 0xF0), {}};
    });
}

std::vector<DoublePointInfo> GetDoublePoint(ASDU& a) {
    return decodeList<DoublePointInfo>(a, M_DP_NA_1, M_DP_TA_1, M_DP_TB_1, [&](InfoObjAddr ioa) {
        const std::uint8_t b = a.DecodeByte();
        // The two low bits are the state and the four high bits the quality, so 0x82 gives state 2
        // with quality 0x80.
        return DoublePointInfo{ioa, static_cast<DoublePoint>(b & 0x03), static_cast<QualityDescriptor>(b & 0xF0), {}};
    });
}

std::vector<StepPositionInfo> GetStepPosition(ASDU& a) {
    return decodeList<StepPositionInfo>(a, M_ST_NA_1, M_ST_TA_1, M_ST_TB_1, [&](InfoObjAddr ioa) {
        // Read in a statement of its own, so that the value octet is taken before the quality
        // octet below.
        const StepPosition v = ParseStepPosition(a.DecodeByte());
        return StepPositionInfo{ioa, v, a.DecodeByte(), {}};
    });
}

std::vector<BitString32Info> GetBitString32(ASDU& a) {
    return decodeList<BitString32Info>(a, M_BO_NA_1, M_BO_TA_1, M_BO_TB_1, [&](InfoObjAddr ioa) {
        const std::uint32_t v = a.DecodeBitsString32();
        return BitString32Info{ioa, v, a.DecodeByte(), {}};
    });
}

std::vector<MeasuredValueNormalInfo> GetMeasuredValueNormal(ASDU& a) {
    // This type carries neither a quality octet nor a time tag. Reading a quality octet here would
    // eat the start of the next object, so it has its own branch and reports quality 0.
    if (a.Type == M_ME_ND_1) {
        return decodeList<MeasuredValueNormalInfo>(a, M_ME_ND_1, 0, 0, [&](InfoObjAddr ioa) {
            return MeasuredValueNormalInfo{ioa, a.DecodeNormalize(), 0, {}};
        });
    }
    return decodeList<MeasuredValueNormalInfo>(a, M_ME_NA_1, M_ME_TA_1, M_ME_TD_1, [&](InfoObjAddr ioa) {
        const Normalize v = a.DecodeNormalize();
        return MeasuredValueNormalInfo{ioa, v, a.DecodeByte(), {}};
    });
}

std::vector<MeasuredValueScaledInfo> GetMeasuredValueScaled(ASDU& a) {
    return decodeList<MeasuredValueScaledInfo>(a, M_ME_NB_1, M_ME_TB_1, M_ME_TE_1, [&](InfoObjAddr ioa) {
        const std::int16_t v = a.DecodeScaled();
        return MeasuredValueScaledInfo{ioa, v, a.DecodeByte(), {}};
    });
}

std::vector<MeasuredValueFloatInfo> GetMeasuredValueFloat(ASDU& a) {
    return decodeList<MeasuredValueFloatInfo>(a, M_ME_NC_1, M_ME_TC_1, M_ME_TF_1, [&](InfoObjAddr ioa) {
        const float v = a.DecodeFloat32();
        // Keeps bit 0 and the four high bits of the quality octet and clears bits 1 to 3.
        return MeasuredValueFloatInfo{ioa, v, static_cast<QualityDescriptor>(a.DecodeByte() & 0xF1), {}};
    });
}

std::vector<BinaryCounterReadingInfo> GetIntegratedTotals(ASDU& a) {
    return decodeList<BinaryCounterReadingInfo>(a, M_IT_NA_1, M_IT_TA_1, M_IT_TB_1, [&](InfoObjAddr ioa) {
        return BinaryCounterReadingInfo{ioa, a.DecodeBinaryCounterReading(), {}};
    });
}

std::vector<EventOfProtectionEquipmentInfo> GetEventOfProtectionEquipment(ASDU& a) {
    // The plain form is 0 because each type accepted here carries a time tag.
    return decodeList<EventOfProtectionEquipmentInfo>(a, 0, M_EP_TA_1, M_EP_TD_1, [&](InfoObjAddr ioa) {
        const std::uint8_t b = a.DecodeByte();
        // The two-octet millisecond field stands between the event octet and the time tag, so it
        // must be consumed here, before decodeList reads the tag.
        const std::uint16_t msec = a.DecodeCP16Time2a();
        return EventOfProtectionEquipmentInfo{ioa, static_cast<std::uint8_t>(b & 0x03),
                                              static_cast<QualityDescriptorProtection>(b & 0xF1), msec, {}};
    });
}

// Runs its own loop because the record has no Time member, which decodeList would fill. The
// address rule is the same.
std::vector<PackedSinglePointWithSCDInfo> GetPackedSinglePointWithSCD(ASDU& a) {
    std::vector<PackedSinglePointWithSCDInfo> out;
    out.reserve(a.Variable.Number);
    InfoObjAddr ioa = 0;
    for (int i = 0; i < a.Variable.Number; ++i) {
        ioa = (i == 0 || !a.Variable.IsSequence) ? a.DecodeInfoObjAddr() : ioa + 1;
        const auto scd = a.DecodeStatusAndStatusChangeDetection();
        out.push_back({ioa, scd, a.DecodeByte()});
    }
    return out;
}

namespace {

// Reads the single object of a packed protection unit. The two record types differ in the name of
// one octet, so the caller passes a pointer to that member, from which Info is deduced as well.
template <class Info>
Info packedProtection(ASDU& a, TypeID cp24, TypeID cp56, std::uint8_t Info::*field) {
    Info info{};
    // Such a unit holds exactly one object without the sequence bit. Otherwise a zeroed record
    // comes back, no octet is consumed and the type is not checked.
    if (a.Variable.IsSequence || a.Variable.Number != 1) return info;
    info.Ioa = a.DecodeInfoObjAddr();
    info.*field = a.DecodeByte();
    info.Qdp = a.DecodeByte() & 0xF1;
    info.Msec = a.DecodeCP16Time2a();
    info.Time = readTag(a, tagOf(a.Type, 0, cp24, cp56));
    return info;
}

}  // namespace

PackedStartEventsOfProtectionEquipmentInfo GetPackedStartEventsOfProtectionEquipment(ASDU& a) {
    return packedProtection(a, M_EP_TB_1, M_EP_TE_1, &PackedStartEventsOfProtectionEquipmentInfo::Event);
}

PackedOutputCircuitInfoInfo GetPackedOutputCircuitInfo(ASDU& a) {
    return packedProtection(a, M_EP_TC_1, M_EP_TF_1, &PackedOutputCircuitInfoInfo::Oci);
}

std::pair<InfoObjAddr, CauseOfInitial> GetEndOfInitialization(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, ParseCauseOfInitial(a.PeekByte())};
}

}  // namespace ranvex::internal::iecp5::asdu
