/*
 * Converts the stack's numbers, records and property values to text, and object maps to JSON and
 * back. Names come from linear searches or direct indexing of the constant tables in the header,
 * with the number itself as the usual fallback. Values go through one of two visitors, one for
 * text and one for JSON, and both recurse into lists. Reading JSON first builds a separate map and
 * merges it into the caller's map only once the whole text has been read.
 */
#include "internal/bacnet/btypes/names.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/text/json.h"
#include "platform/text/number.h"

namespace ranvex::internal::bacnet::btypes {

// The match is exact and case-sensitive. Since 0 is also the number of AnalogInput, the result
// alone does not tell an unknown name from that type.
ObjectType GetType(std::string_view name) {
    for (const auto& e : kObjectTypeNames) {
        if (e.name == name) return e.number;
    }
    return 0;
}

// Searches the lookup column, not the display one: "PresentValue" gives 85, while "Present Value"
// gives 0. No table entry has number 0, so here 0 does mean unknown.
PropertyType GetProperty(std::string_view lookup) {
    for (const auto& e : kPropertyNames) {
        if (e.lookup == lookup) return e.number;
    }
    return 0;
}

const std::vector<std::string_view>& PropertyLookupNames() {
    // The first call fills the list in table order, and concurrent first calls wait for it. The
    // views point at string literals, so the returned reference and its elements stay valid for
    // the whole run.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& e : kPropertyNames) v.push_back(e.lookup);
        return v;
    }();
    return names;
}

std::string ObjectTypeText(ObjectType t) {
    for (const auto& e : kObjectTypeNames) {
        if (e.number == t) return std::string(e.name);
    }
    // The number is kept for a type without a name: 9 gives "Unknown (9)". ObjectMapToJSON uses
    // these texts as keys, so different types must keep different texts.
    return "Unknown (" + std::to_string(t) + ")";
}

std::string ObjectIDText(const ObjectID& id) {
    return "Instance: " + std::to_string(id.Instance) + " Type: " + ObjectTypeText(id.Type);
}

// Uses the display column, which can differ from the lookup name: 117 is looked up as "Units" but
// shown as "PropUnits (117)".
std::string String(PropertyType p) {
    for (const auto& e : kPropertyNames) {
        if (e.number == p) return std::string(e.display) + " (" + std::to_string(p) + ")";
    }
    return "Unknown";
}

std::string ServiceConfirmedText(ServiceConfirmed s) { return "Unknown " + std::to_string(s); }

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// Fields joined by blanks inside braces.
std::string braced(std::initializer_list<std::string> fields) {
    std::string out = "{";
    for (const auto& f : fields) {
        // A length above 1 means a field already follows the opening brace. This works because the
        // callers pass numbers and true or false, never an empty first field.
        if (out.size() > 1) out += ' ';
        out += f;
    }
    out += '}';
    return out;
}

// Fields are told apart by position only, so their order here is part of the text form.
std::string dateText(const Date& d) {
    return braced({std::to_string(d.Year), std::to_string(d.Month), std::to_string(d.Day), boolText(d.EvenMonth),
                   boolText(d.OddMonth), boolText(d.EvenDay), boolText(d.OddDay), boolText(d.LastDayOfMonth),
                   std::to_string(d.DayOfWeek)});
}

// Numbers are not padded: half past eight gives "{8 30 0 0}".
std::string timeText(const Time& t) {
    return braced({std::to_string(t.Hour), std::to_string(t.Minute), std::to_string(t.Second),
                   std::to_string(t.Millisecond)});
}

// One overload for each alternative of ValueKinds; a new alternative needs one here and in
// JSONVisitor. Octets and lists are separated by blanks, so the octets 1 and 2 give "[1 2]", and a
// list calls ValueText for its elements, which lets lists nest.
struct TextVisitor {
    std::string operator()(const Null&) const { return "<null>"; }
    std::string operator()(bool b) const { return boolText(b); }
    std::string operator()(std::uint32_t u) const { return std::to_string(u); }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(float f) const { return platform::text::ShortestText(f); }
    std::string operator()(double d) const { return platform::text::ShortestText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Octets& o) const {
        std::string out = "[";
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(o[i]);
        }
        return out + "]";
    }
    std::string operator()(const std::shared_ptr<BitString>& b) const { return BitStringText(b.get()); }
    std::string operator()(Enumerated e) const { return std::to_string(static_cast<std::uint32_t>(e)); }
    std::string operator()(const Date& d) const { return dateText(d); }
    std::string operator()(const Time& t) const { return timeText(t); }
    std::string operator()(const std::shared_ptr<DataTime>& dt) const {
        // The pointer may be null, so it is tested before both halves are read through it.
        if (!dt) return "<nil>";
        return "&{" + dateText(*dt) + " " + timeText(*dt) + "}";
    }
    std::string operator()(const ObjectID& id) const { return ObjectIDText(id); }
    std::string operator()(const ValueList& l) const {
        std::string out = "[";
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (i) out += ' ';
            out += ValueText(l[i]);
        }
        return out + "]";
    }
};

}  // namespace

std::string TypeName(const Value& v) {
    // Indexed by the variant's position, so the names must stand in the order of the alternatives
    // in ValueKinds. The assertion below compares the counts only; swapping two alternatives
    // without swapping their names would still compile.
    static constexpr const char* names[] = {"Null",    "bool",   "uint32",    "int32", "float32",
                                            "float64", "string", "Octets",    "*BitString", "Enumerated",
                                            "Date",    "Time",   "*DataTime", "ObjectID",   "ValueList"};
    static_assert(std::size(names) == std::variant_size_v<ValueKinds>);
    return names[v.index()];
}

std::string FloatText(float f) { return platform::text::ShortestText(f); }
std::string DoubleText(double d) { return platform::text::ShortestText(d); }

// Shows the used bits, lowest first, separated by commas rather than blanks: "[true,false]". A
// null pointer and a string without used bits both give "[]".
std::string BitStringText(const BitString* b) {
    std::string out = "[";
    if (b) {
        auto bits = b->GetValue();
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (i) out += ',';
            out += boolText(bits[i]);
        }
    }
    return out + "]";
}

// The cast hands std::visit the variant base itself, because Value is a class derived from it.
std::string ValueText(const Value& v) { return std::visit(TextVisitor{}, static_cast<const ValueKinds&>(v)); }

std::string MultiplePropertyDataText(const MultiplePropertyData& m) {
    std::string out;
    for (const auto& obj : m.Objects) {
        out += ObjectIDText(obj.ID) + "\n";
        for (const auto& p : obj.Properties) {
            // The index is printed as a plain number, so a property read as a whole shows
            // kArrayAll: "Present Value (85)[4294967295]: 21.5".
            out += "    " + String(p.Type) + "[" + std::to_string(p.ArrayIndex) + "]: " + ValueText(p.Data) + "\n";
        }
        out += "\n";
    }
    return out;
}

namespace {

using nlohmann::json;

// Declared ahead because JSONVisitor calls it for list elements, while its definition needs the
// complete visitor.
json valueJSON(const Value& v);

// The JSON counterpart of TextVisitor. The kind of a value is not written, so different kinds can
// share one form: an enumeration becomes a plain number, and octets become an array of numbers,
// like a list.
struct JSONVisitor {
    json operator()(const Null&) const { return nullptr; }
    json operator()(bool b) const { return b; }
    json operator()(std::uint32_t u) const { return u; }
    json operator()(std::int32_t i) const { return i; }
    // JSON has no number for infinity or NaN and the library would write null, so such values are
    // kept as text. A finite float is stored by the library as a double.
    json operator()(float f) const { return std::isfinite(f) ? json(f) : json(platform::text::ShortestText(f)); }
    json operator()(double d) const { return std::isfinite(d) ? json(d) : json(platform::text::ShortestText(d)); }
    json operator()(const std::string& s) const { return s; }
    json operator()(const Octets& o) const { return json(o); }
    json operator()(const std::shared_ptr<BitString>& b) const {
        if (!b) return nullptr;
        return json{{"bit_used", b->BitUsed}, {"value", json(b->Value)}};
    }
    json operator()(Enumerated e) const { return static_cast<std::uint32_t>(e); }
    json operator()(const Date& d) const {
        return json{{"Year", d.Year},       {"Month", d.Month},       {"Day", d.Day},
                    {"EvenMonth", d.EvenMonth}, {"OddMonth", d.OddMonth}, {"EvenDay", d.EvenDay},
                    {"OddDay", d.OddDay},   {"LastDayOfMonth", d.LastDayOfMonth}, {"DayOfWeek", d.DayOfWeek}};
    }
    json operator()(const Time& t) const {
        return json{{"Hour", t.Hour}, {"Minute", t.Minute}, {"Second", t.Second}, {"Millisecond", t.Millisecond}};
    }
    json operator()(const std::shared_ptr<DataTime>& dt) const {
        if (!dt) return nullptr;
        // The casts choose between the Date and Time overloads, as a DataTime is both. The two
        // objects share no key, so the update adds the time fields without replacing a date field.
        json j = (*this)(static_cast<const Date&>(*dt));
        j.update((*this)(static_cast<const Time&>(*dt)));
        return j;
    }
    json operator()(const ObjectID& id) const { return json{{"type", id.Type}, {"instance", id.Instance}}; }
    json operator()(const ValueList& l) const {
        json a = json::array();
        for (const auto& e : l) a.push_back(valueJSON(e));
        return a;
    }
};

json valueJSON(const Value& v) { return std::visit(JSONVisitor{}, static_cast<const ValueKinds&>(v)); }

// Picks the kind from the JSON type alone, so a value need not return as the kind it was written
// from. An unsigned 7 comes back as the double 7.0, and the octets 1 and 2 come back as a list of
// two doubles. It throws on a mistyped member, so calls belong inside the try block of
// ObjectMapFromJSON.
Value valueFromJSON(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
        case json::value_t::number_float: return j.get<double>();
        case json::value_t::string: return j.get<std::string>();
        case json::value_t::array: {
            ValueList l;
            for (const auto& e : j) l.push_back(valueFromJSON(e));
            return l;
        }
        case json::value_t::object:
            // An object identifier has exactly these two keys. Other objects, such as the forms of
            // bit strings, dates and times, become Null.
            if (j.contains("type") && j.contains("instance") && j.size() == 2) {
                return ObjectID{j["type"].get<ObjectType>(), j["instance"].get<ObjectInstance>()};
            }
            return Null{};
        default: return Null{};
    }
}

}  // namespace

std::string ObjectMapToJSON(const ObjectMap& m) {
    json out = json::object();
    for (const auto& [type, objects] : m) {
        json& byInstance = out[ObjectTypeText(type)];
        // A new key starts as null; making it an object here writes a type without objects as {}
        // instead of null.
        if (byInstance.is_null()) byInstance = json::object();
        for (const auto& [instance, obj] : objects) {
            json o{{"Name", obj.Name},
                   {"Description", obj.Description},
                   {"ID", {{"type", obj.ID.Type}, {"instance", obj.ID.Instance}}}};
            // The key is left out when there are no properties, and the reader takes a missing key
            // the same way.
            if (!obj.Properties.empty()) {
                json props = json::array();
                for (const auto& p : obj.Properties) {
                    props.push_back(
                        {{"Type", p.Type}, {"ArrayIndex", p.ArrayIndex}, {"Data", valueJSON(p.Data)}, {"Priority", p.Priority}});
                }
                o["Properties"] = std::move(props);
            }
            // The library's default object sorts keys as text, so instance "10" comes before "2".
            byInstance[std::to_string(instance)] = std::move(o);
        }
    }
    return platform::text::DumpJson(out);
}

Result<> ObjectMapFromJSON(std::string_view text, ObjectMap& m) {
    // Collects everything first. An exception halfway through leaves only this local map partly
    // filled, and m is not touched.
    ObjectMap read;
    try {
        json j = json::parse(text);
        if (!j.is_object()) return Fail(ErrorKind::Invalid, "object map must be a JSON object");
        for (const auto& [typeText, byInstance] : j.items()) {
            ObjectType type = GetType(typeText);
            for (const auto& [instanceText, o] : byInstance.items()) {
                Object obj;
                // A missing key gives the default, but a key of the wrong type, or an entry that
                // is not an object, throws and ends in the catch below.
                obj.Name = o.value("Name", "");
                obj.Description = o.value("Description", "");
                // The ID comes from this member, while the object's place in the map comes from
                // the two enclosing keys. Without the member the ID stays at type 0, instance 0.
                if (o.contains("ID")) {
                    obj.ID.Type = o["ID"].value("type", ObjectType{0});
                    obj.ID.Instance = o["ID"].value("instance", ObjectInstance{0});
                }
                if (o.contains("Properties")) {
                    for (const auto& p : o["Properties"]) {
                        Property prop;
                        prop.Type = p.value("Type", PropertyType{0});
                        prop.ArrayIndex = p.value("ArrayIndex", kArrayAll);
                        // Without this key the value stays Null, the variant's first alternative.
                        if (p.contains("Data")) prop.Data = valueFromJSON(p["Data"]);
                        prop.Priority = p.value("Priority", NPDUPriority{0});
                        obj.Properties.push_back(std::move(prop));
                    }
                }
                ObjectInstance instance = 0;
                std::from_chars(instanceText.data(), instanceText.data() + instanceText.size(), instance);
                read[type][instance] = std::move(obj);
            }
        }
    } catch (const json::exception& e) {
        return Fail(ErrorKind::Invalid, e.what());
    }
    for (auto& [type, objects] : read) {
        // An instance already in m is replaced as a whole; entries that the text does not name
        // stay.
        for (auto& [instance, obj] : objects) m[type][instance] = std::move(obj);
    }
    return {};
}

}  // namespace ranvex::internal::bacnet::btypes

namespace ranvex::internal::bacnet::bacerr {

std::string ErrorClassText(ErrorClass c) {
    // The class is the table index, so the table must stay in number order without gaps. Class 8
    // is past its end and gives "ErrorClass(8)".
    if (c < std::size(kErrorClassNames)) return std::string(kErrorClassNames[c]);
    return "ErrorClass(" + std::to_string(c) + ")";
}

std::string ErrorCodeText(ErrorCode c) {
    if (c <= 32) return std::string(kErrorCodeNames[c]);
    // The table has no slot for 33, so every later name sits one place lower: code 34 reads index
    // 33, "UnknownVtClass", and code 136 reads index 135, the last. Code 33 itself falls through
    // to "ErrorCode(33)".
    if (c >= 34 && c <= 136) return std::string(kErrorCodeNames[c - 1]);
    return "ErrorCode(" + std::to_string(c) + ")";
}

}  // namespace ranvex::internal::bacnet::bacerr

namespace ranvex::internal::bacnet::ndpu {

std::string NetworkMessageTypeText(NetworkMessageType t) {
    // The numbers have gaps (0, 1, 18, 19), so the table is searched rather than indexed; 2 gives
    // "NetworkMessageType(2)".
    for (const auto& e : kMessageTypeNames) {
        if (e.number == t) return std::string(e.name);
    }
    return "NetworkMessageType(" + std::to_string(t) + ")";
}

}  // namespace ranvex::internal::bacnet::ndpu
