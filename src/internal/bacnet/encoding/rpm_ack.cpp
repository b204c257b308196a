/*
 * Decodes the answer to a read of several properties into objects with their values or access
 * errors. For each object the input holds tag 0 with the object id, then a list between opening
 * and closing tag 1; in it, tag 2 names a property, an optional tag 3 gives an array index, and a
 * constructed tag 4 or 5 holds the value or the error. The outer loop walks the objects, the inner
 * one the properties, and propertyValue flattens the content of tag 4. An object is added to the
 * result only once its list has ended, so a failure keeps the objects before it and drops the
 * current one.
 */
#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::internal::bacnet::encoding {

namespace {
using namespace btypes;
// Lies above the application tags 0 to 12, so it cannot be taken for one of them.
constexpr std::uint8_t kSkipTag = 16;
}  // namespace

Result<> Decoder::ReadMultiplePropertyAck(MultiplePropertyData& data, bool keepAccessErrors) {
    // Failures reach this point either as a return value or in err_. Storing the returned one puts
    // both in the same place, and the first error wins.
    if (auto r = objectsWithData(data, keepAccessErrors); !r) fail(r.error());
    return result();
}

Result<> Decoder::objectsWithData(MultiplePropertyData& data, bool keepAccessErrors) {
    // An object with one value takes at least 11 octets.
    data.Objects.reserve(data.Objects.size() + len() / 11 + 1);
    while (!err_ && len() > 0) {
        Object obj;
        Tag t = tagNumberAndValue();
        if (err_) break;
        if (t.number != 0) return Fail(ErrorIncorrectTag(0, t.number));
        if (!isContextSpecific(t.meta)) return Fail(ErrorWrongTagType("context"));
        obj.ID = objectId();

        t = tagNumber();
        if (err_) break;
        if (t.number != 1) return Fail(ErrorIncorrectTag(1, t.number));
        if (!isOpening(t.meta)) return Fail(ErrorWrongTagType("opening"));

        Tag cur = tagNumberAndValue();
        if (err_) break;
        if (cur.number != 2) return Fail(ErrorIncorrectTag(2, cur.number));

        // On each pass cur is a tag 2 whose length is read and whose content is next. The closing
        // tag 1 has another number and so ends the loop.
        while (!err_ && len() > 0 && cur.number == 2 && !isClosing(cur.meta)) {
            if (!isContextSpecific(cur.meta)) return Fail(ErrorWrongTagType("context"));
            Property prop;
            prop.Type = unsignedValue(cur.length);
            t = tagNumber();
            if (err_) break;
            // A property id followed at once by another tag 2 has no result, so no property is
            // added for it. The new tag becomes cur, and its length is read here because tagNumber
            // stops before it.
            if (t.number == 2) {
                cur = t;
                cur.length = value(t.meta);
                continue;
            }
            if (t.number == 3) {
                if (!isContextSpecific(t.meta)) return Fail(ErrorWrongTagType("context"));
                prop.ArrayIndex = unsignedValue(value(t.meta));
                t = tagNumber();
                if (err_) break;
            }
            if (t.number == 4 && isOpening(t.meta)) {
                // Reads up to and including closing tag 4, so the next tag starts another property
                // or closes the list.
                auto v = propertyValue(prop.Type);
                if (!v) return Fail(v.error());
                prop.Data = std::move(*v);
                obj.Properties.push_back(std::move(prop));
                cur = tagNumberAndValue();
                continue;
            }
            if (t.number == 5 && isOpening(t.meta)) {
                std::uint32_t cls = 0, code = 0;
                if (auto r = bacError(cls, code); !r) return r;
                // Must be consumed before going on, or it would be read as the next property's
                // tag.
                tagNumber();  // closing tag 5
                if (!keepAccessErrors) {
                    return Fail(ErrorKind::Protocol, "class " + std::to_string(cls) + " code " + std::to_string(code));
                }
                if (err_) break;
                prop.AccessError = PropertyAccessError{cls, code};
                obj.Properties.push_back(std::move(prop));
                cur = tagNumberAndValue();
                continue;
            }
            return Fail(ErrorIncorrectTag(4, t.number));
        }
        if (err_) break;
        // Results that stop at the end of the input, not at a closing tag, are
        // an answer cut short, never a complete object.
        if (cur.number == 2 && !isClosing(cur.meta)) return Fail(ErrorKind::Protocol, "unexpected EOF");
        data.Objects.push_back(std::move(obj));
    }
    return result();
}

// The value of one property, its opening tag 4 read. One element is the value
// itself; none or several make a list.
Result<Value> Decoder::propertyValue(PropertyType property) {
    // The first element stays out of a list until a second one comes: most
    // values are one element, and a list costs an allocation.
    Value first;
    std::size_t count = 0;
    ValueList elements;
    // With the values 7, 8 and 9, the 7 waits in first, the arrival of 8 makes the list {7, 8},
    // and 9 is appended.
    const auto add = [&](Value&& v) {
        if (count == 0) {
            first = std::move(v);
        } else {
            if (count == 1) elements.push_back(std::move(first));
            elements.push_back(std::move(v));
        }
        ++count;
    };
    Tag t = tagNumber();
    while (true) {
        if (err_) return Fail(*err_);
        // Closing tags must be tested before opening ones, because isOpening holds for both. This
        // test also ends an empty value, where closing tag 4 follows directly.
        if (isContextSpecific(t.meta) && isClosing(t.meta)) {
            if (t.number == 4) break;
            // The end of a constructed element whose opening tag was passed over.
        } else if (isContextSpecific(t.meta) && isOpening(t.meta)) {
            // Tag 2 is read as a date and time pair up to its closing tag. Other opening tags are
            // passed over, so their inner elements land in the same flat list.
            if (t.number == 2) add(Value{dateTime()});
        } else if (isContextSpecific(t.meta)) {
            std::uint32_t length = value(t.meta);
            // A context tag number does not tell the data type, so the property decides which
            // application type to decode.
            std::uint8_t mapped = tagTypeInContext(property, t.number);
            if (mapped == kSkipTag) {
                if (length > 0 && len() == 0) return Fail(ErrorKind::Protocol, "EOF");
                Skip(length);
            } else {
                auto v = AppDataOfTag(mapped, length, true);
                if (!v) return Fail(v.error());
                add(std::move(*v));
            }
        } else {
            std::uint32_t length = value(t.meta);
            auto v = AppDataOfTag(t.number, length);
            if (!v) return Fail(v.error());
            add(std::move(*v));
        }
        t = tagNumber();
        if (err_) return Fail(*err_);
        if (t.number == 4 && isClosing(t.meta)) break;
    }
    if (count == 1) return first;
    return Value{std::move(elements)};
}

// Date and time may come in either order, and a half that is absent keeps its default. After a
// read failure the result is partial but not null; the caller notices through err_.
std::shared_ptr<DataTime> Decoder::dateTime() {
    auto dt = std::make_shared<DataTime>();
    while (!err_) {
        Tag t = tagNumberAndValue();
        if (err_) break;
        if (isClosing(t.meta) && t.number == 2) break;
        if (t.number == kTagDate) {
            // The cast to the base assigns the date half alone and leaves the time half as it is.
            static_cast<Date&>(*dt) = date(t.length);
        } else if (t.number == kTagTime) {
            static_cast<Time&>(*dt) = time(t.length);
        } else {
            Skip(t.length);
        }
    }
    return dt;
}

Result<> Decoder::bacError(std::uint32_t& cls, std::uint32_t& code) {
    // The order is fixed: class first, then code. The octets 91 02 91 20 give class 2 and code 32;
    // if the second value fails, cls is already set.
    for (std::uint32_t* out : {&cls, &code}) {
        auto v = AppData();
        if (!v) return Fail(v.error());
        auto u = v->As<std::uint32_t>();
        if (!u) return Fail(ErrorKind::Protocol, "receive bacnet error of unknown type");
        *out = *u;
    }
    return {};
}

}  // namespace ranvex::internal::bacnet::encoding
