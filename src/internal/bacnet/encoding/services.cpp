/*
 * Builds and reads the service parts of BACnet messages: reading and writing properties, and the
 * Who-Is and I-Am discovery pair. A confirmed request starts with an APDU header, adds
 * context-tagged parameters and ends in result(). Encoder and Decoder carry their failure in err_,
 * so helpers that return nothing can still fail, and result() reports it at the end. In the
 * single-property services the tag number tells the fields apart: 0 object, 1 property, 2 array
 * index, 3 value, 4 priority.
 */
#include <cstdio>

#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::internal::bacnet::encoding {

namespace {

using namespace btypes;

constexpr std::uint32_t kMaxObjectType = 1023;
constexpr std::uint32_t kMaxPropertyType = 4194303;

encoding::APDU confirmedHeader(std::uint8_t invokeId, ServiceConfirmed service) {
    encoding::APDU a;
    a.DataType = kConfirmedRequest;
    a.MaxSegs = 0;
    a.MaxApdu = kMaxApdu;
    a.InvokeId = invokeId;
    a.Service = service;
    return a;
}

platform::Error outOfRange(std::uint32_t given, std::uint32_t max) {
    return platform::Error(ErrorKind::Invalid, "Object btypes is " + std::to_string(given) +
                                                   " which must be less then " + std::to_string(max));
}

// Present values of binary objects are enumerations on the wire.
bool binaryPresentValue(ObjectType type, PropertyType property, std::initializer_list<ObjectType> types) {
    // Other properties of a binary object keep the kind their value already has.
    if (property != kPresentValue) return false;
    for (auto t : types) {
        if (t == type) return true;
    }
    return false;
}

}  // namespace

// Writes object, property and optional array index under consecutive context tags from tagPos, and
// returns the next tag number. The range checks run before the fields are written because
// objectId() masks the type to ten bits, so 1024 would otherwise go out as type 0.
Result<int> Encoder::readPropertyHeader(int tagPos, const PropertyData& data) {
    const auto& obj = data.Object;
    if (obj.ID.Type > kMaxObjectType) return Fail(outOfRange(obj.ID.Type, kMaxObjectType));
    if (obj.Properties.empty()) return Fail(ErrorKind::Invalid, "no property given for the request");
    const auto& prop = obj.Properties.front();
    if (prop.Type > kMaxPropertyType) return Fail(outOfRange(prop.Type, kMaxPropertyType));
    contextObjectID(static_cast<std::uint8_t>(tagPos), obj.ID.Type, obj.ID.Instance);
    contextUnsigned(static_cast<std::uint8_t>(tagPos + 1), prop.Type);
    if (prop.ArrayIndex != kArrayAll) contextUnsigned(static_cast<std::uint8_t>(tagPos + 2), prop.ArrayIndex);
    // The result is tagPos + 3 even when the index was left out, since an omitted field keeps its
    // tag number. From 0 the caller gets 3 for the value and uses 4 for the priority.
    return tagPos + 3;
}

Result<> Encoder::ReadProperty(std::uint8_t invokeId, const PropertyData& data) {
    if (auto r = APDU(confirmedHeader(invokeId, kReadProperty)); !r) return r;
    if (auto r = readPropertyHeader(0, data); !r) return Fail(r.error());
    return result();
}

Result<> Encoder::WriteProperty(std::uint8_t invokeId, const PropertyData& data) {
    if (auto r = APDU(confirmedHeader(invokeId, kWriteProperty)); !r) return r;
    auto next = readPropertyHeader(0, data);
    if (!next) return Fail(next.error());
    const auto& obj = data.Object;
    const auto& prop = obj.Properties.front();
    openingTag(static_cast<std::uint8_t>(*next));
    // With the enumerated form asked for, AppData() takes Null, an unsigned or an Enumerated and
    // fails on other kinds, which ends the request here.
    if (auto r = AppData(prop.Data, binaryPresentValue(obj.ID.Type, prop.Type, {4, 5})); !r) return r;
    closingTag(static_cast<std::uint8_t>(*next));
    // Priority 0 means that none was given, so the field is left out.
    if (prop.Priority != 0) contextUnsigned(static_cast<std::uint8_t>(*next + 1), prop.Priority);
    return result();
}

Result<> Encoder::ReadMultipleProperty(std::uint8_t invokeId, const MultiplePropertyData& data) {
    if (auto r = APDU(confirmedHeader(invokeId, kReadPropertyMultiple)); !r) return r;
    objects(data.Objects, false);
    return result();
}

Result<> Encoder::WriteMultiProperty(std::uint8_t invokeId, const MultiplePropertyData& data) {
    if (auto r = APDU(confirmedHeader(invokeId, kWritePropertyMultiple)); !r) return r;
    objects(data.Objects, true);
    return result();
}

// Each object is its identifier under tag 0, followed by its property list between opening and
// closing tag 1. Nothing is returned; the calling service learns of a failure through result().
void Encoder::objects(const std::vector<Object>& objs, bool withValues) {
    for (const auto& obj : objs) {
        contextObjectID(0, obj.ID.Type, obj.ID.Instance);
        openingTag(1);
        properties(obj.ID.Type, obj.Properties, withValues);
        closingTag(1);
    }
}

void Encoder::properties(ObjectType type, const std::vector<Property>& props, bool withValues) {
    for (const auto& p : props) {
        contextUnsigned(0, p.Type);
        if (p.ArrayIndex != kArrayAll) contextUnsigned(1, p.ArrayIndex);
        // A read request names just the property and index; value and priority belong to writes.
        if (!withValues) continue;
        openingTag(2);
        // Binary inputs, outputs and values take their present value as an
        // enumeration; a device refuses an unsigned there.
        bool enumerated = binaryPresentValue(type, p.Type, {3, 4, 5}) &&
                          (p.Data.Is<std::uint32_t>() || p.Data.Is<Enumerated>());
        // The returned result can be dropped because AppData() also stores its failure in err_.
        // The flag is set just for unsigned and Enumerated values, so a bool, for example, goes
        // out under its own kind instead of failing.
        AppData(p.Data, enumerated);
        closingTag(2);
        if (p.Priority != 0) contextUnsigned(3, p.Priority);
    }
}

Result<> Encoder::WhoIs(std::int32_t low, std::int32_t high) {
    write8(kUnconfirmedRequest);
    write8(kWhoIs);
    // Both limits are written or neither is: low 5 with high -1 sends a request without a range.
    if (low >= 0 && high >= 0 && low < static_cast<std::int32_t>(kMaxInstance) &&
        high < static_cast<std::int32_t>(kMaxInstance)) {
        contextUnsigned(0, static_cast<std::uint32_t>(low));
        contextUnsigned(1, static_cast<std::uint32_t>(high));
    }
    return result();
}

Result<> Encoder::IAm(const btypes::IAm& iam) {
    write8(kUnconfirmedRequest);
    write8(kIAm);
    AppData(iam.ID);
    AppData(iam.MaxApdu);
    AppData(iam.Segmentation);
    AppData(iam.Vendor);
    return result();
}

Result<> Decoder::ReadProperty(PropertyData& data) {
    // The shortest content is a tag octet, four octets of object identifier, another tag octet and
    // one octet of property number: 1 + 4 + 1 + 1 = 7.
    if (len() < 7) return Fail(ErrorKind::Protocol, "missing parameters");
    Tag t = tagNumber();
    if (t.number != 0) return Fail(ErrorIncorrectTag(0, t.number));
    if (!isContextSpecific(t.meta)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", t.meta);
        return Fail(ErrorKind::Protocol, "tag 0 should be context specific. " + std::string(hex));
    }
    Property prop;
    data.Object.ID = objectId();
    t = tagNumber();
    if (t.number != 1) return Fail(ErrorIncorrectTag(1, t.number));
    prop.Type = unsignedValue(value(t.meta));
    bool hasValue = true;
    // A message that ends after the property number is complete and carries no index or value.
    // Reading another tag here would record an EOF error.
    if (len() == 0) {
        hasValue = false;
    } else {
        t = tagNumber();
        if (len() == 0 && (t.number == 0 || t.number == 1)) hasValue = false;
    }
    if (hasValue) {
        std::uint32_t length = value(t.meta);
        if (t.number == 2) {
            prop.ArrayIndex = unsignedValue(length);
            // The array index may also be the last field, so the next tag is read just when octets
            // remain.
            t = len() > 0 ? tagNumber() : Tag{};
        }
        if (t.number == 3) {
            ValueList values;
            // The last octet is left alone because it is the closing tag of the value, not the
            // start of another one.
            while (!err_ && len() > 1) {
                auto v = AppData();
                if (!v) {
                    // Some failures, such as an unsupported character set, come back in the result
                    // without being stored in err_. Storing them here keeps the decoder's state in
                    // line with what is returned.
                    fail(v.error());
                    return Fail(v.error());
                }
                values.push_back(std::move(*v));
            }
            // A single value is stored directly and several become a ValueList. An opening tag
            // followed by no values gives an empty ValueList.
            if (values.size() == 1) {
                prop.Data = std::move(values.front());
            } else {
                prop.Data = std::move(values);
            }
        }
    }
    data.Object.Properties = {std::move(prop)};
    return result();
}

Result<> Decoder::WhoIs(std::int32_t& low, std::int32_t& high) {
    if (len() == 0) {
        // A request without limits is shown as -1 for both, which Encoder::WhoIs turns back into a
        // request without limits.
        low = high = -1;
        return {};
    }
    Tag t = tagNumberAndValue();
    if (t.number != 0) return Fail(ErrorIncorrectTag(0, t.number));
    low = static_cast<std::int32_t>(unsignedValue(t.length));
    t = tagNumberAndValue();
    if (t.number != 1) return Fail(ErrorIncorrectTag(1, t.number));
    high = static_cast<std::int32_t>(unsignedValue(t.length));
    return result();
}

Result<> Decoder::IAm(btypes::IAm& iam) {
    auto id = AppData();
    if (!id) return Fail(id.error());
    if (auto oid = id->As<ObjectID>()) iam.ID = *oid;
    // Reads the next item and gives its number, or nothing for another kind, in which case the
    // field keeps what it held. The calls below must follow the order in which Encoder::IAm writes
    // the fields.
    auto next = [this]() -> std::optional<std::uint32_t> {
        auto v = AppData();
        if (!v) return std::nullopt;
        if (auto u = v->As<std::uint32_t>()) return *u;
        return std::nullopt;
    };
    if (auto u = next()) iam.MaxApdu = *u;
    // The decoder returns enumerated items as plain unsigned numbers, so the Enumerated type is
    // put back here.
    if (auto u = next()) iam.Segmentation = Enumerated{*u};
    if (auto u = next()) iam.Vendor = *u;
    return result();
}

}  // namespace ranvex::internal::bacnet::encoding
