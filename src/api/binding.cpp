/*
 * Turns request bodies and path ids into typed values. ParseBody repairs the text and builds an
 * ordered document from parser events; the Bind functions then match its members against small
 * rule tables whose readers write straight into the record. Member order carries meaning between
 * the two steps: the builder moves a repeated key to the end, and bindObject assigns in document
 * order, so the last one given wins. The first failure ends the work and is returned in place of
 * the record.
 */
#include "api/binding.h"

#include <functional>
#include <limits>

namespace ranvex::api {

namespace {

using platform::orm::detail::EqualFold;
using platform::orm::detail::TypeError;

// Builds the document; a duplicate key is moved to its last position.
class Builder : public nlohmann::json_sax<OrderedJson> {
public:
    OrderedJson root;
    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    // JSON text has no binary values, but the base class requires the override.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(OrderedJson::object()); }
    // Held until the value that follows arrives and place() stores it under this key.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(OrderedJson::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    // Stores the value in the innermost open container, or as the root when none is open, and
    // returns where it now lies. Those pointers stay good on the stack because a parent gains no
    // member while a child of it is open.
    OrderedJson* place(OrderedJson v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        OrderedJson* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        const std::string& k = keys_.back();
        // Erasing first makes the key go in at the end: {"a":1,"b":2,"a":3} ends as b, a with a =
        // 3. Assigning alone would leave a in front of b.
        parent->erase(k);
        auto& slot = (*parent)[k];
        slot = std::move(v);
        return &slot;
    }
    bool put(OrderedJson v) {
        place(std::move(v));
        return true;
    }
    bool open(OrderedJson v) {
        // Checked before the container is added, so 256 open levels pass and the 257th is refused.
        // The text is set here because a handler that returns false gets no parse_error call.
        if (stack_.size() >= kMaxBodyDepth) {
            error = "json: nesting deeper than " + std::to_string(kMaxBodyDepth) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(v)));
        // Arrays get a key slot too, unused, so that both stacks have the same length and close()
        // can pop both.
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    std::vector<OrderedJson*> stack_;  // the open containers, innermost last
    std::vector<std::string> keys_;    // the pending key of each open container
};

Error invalid(std::string text) { return Error{ErrorKind::Invalid, std::move(text)}; }

Result<void> objectOrNull(const OrderedJson& j) {
    if (j.is_null() || j.is_object()) return {};
    return Fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

Result<void> readText(const OrderedJson& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return Fail(invalid(TypeError(key, "string", v.type_name())));
    out = v.get<std::string>();
    return {};
}

// Takes integers from zero up. A number written with a fraction or exponent, such as 3.0, is
// parsed as a float and refused.
Result<void> readId(const OrderedJson& v, std::string_view key, uint64_t& out) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        out = v.get<uint64_t>();
        return {};
    }
    return Fail(invalid(TypeError(key, "uint64", v.type_name())));
}

// A null element becomes the zero value: [1,null,3] gives 1, 0, 3. The list is handed over only
// when complete, so a failure leaves out as it was, and an empty array gives a set but empty list,
// which differs from an absent key.
template <class E, class Read>
Result<void> readList(const OrderedJson& v, std::string_view key, std::string_view want,
                      std::optional<std::vector<E>>& out, Read read) {
    if (!v.is_array()) return Fail(invalid(TypeError(key, want, v.type_name())));
    std::vector<E> list;
    for (const auto& e : v) {
        E item{};
        if (!e.is_null())
            if (auto r = read(e, key, item); !r) return r;
        list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
}

// The readers hold references to the record being filled, so a rule must not outlive that record.
struct FieldRule {
    std::string_view key;
    std::function<Result<void>(const OrderedJson&)> read;  // called for non-null values
};

// Assigns the members in document order, so that the last matching key wins.
Result<void> bindObject(const OrderedJson& j, const std::vector<FieldRule>& rules) {
    if (auto r = objectOrNull(j); !r) return r;
    if (j.is_null()) return {};
    for (auto it = j.begin(); it != j.end(); ++it) {
        // An exact name is looked for first; letter case is ignored only when no rule has it.
        const FieldRule* rule = nullptr;
        for (const auto& f : rules)
            if (f.key == it.key()) rule = &f;
        if (rule == nullptr)
            for (const auto& f : rules)
                if (rule == nullptr && EqualFold(f.key, it.key())) rule = &f;
        // A null does not reset what a differently cased key set before: {"ID":5,"id":null} keeps
        // 5.
        if (rule == nullptr || it.value().is_null()) continue;
        if (auto r = rule->read(it.value()); !r) return r;
    }
    return {};
}

FieldRule text(std::string_view key, std::string& out) {
    return {key, [key, &out](const OrderedJson& v) { return readText(v, key, out); }};
}

template <class T>
Result<T> bindWith(const OrderedJson& j, T value, const std::function<std::vector<FieldRule>(T&)>& rules) {
    if (auto r = bindObject(j, rules(value)); !r) return Fail(r.error());
    return value;
}

Result<models::common::PointValueParam> bindPointValue(const OrderedJson& j) {
    models::common::PointValueParam p;
    if (auto r = bindObject(j, {text("pointCode", p.PointCode), text("value", p.Value)}); !r) return Fail(r.error());
    return p;
}

Result<models::common::DeviceValueParam> bindDeviceValue(const OrderedJson& j) {
    models::common::DeviceValueParam d;
    auto points = [&d](const OrderedJson& v) -> Result<void> {
        if (!v.is_array()) return Fail(invalid(TypeError("points", "[]PointValueParam", v.type_name())));
        // The key can come twice in different letter case, such as "Points" and "points"; the
        // later list replaces the earlier one instead of adding to it.
        d.PointValues.clear();
        for (const auto& e : v) {
            auto p = bindPointValue(e);
            if (!p) return Fail(p.error());
            d.PointValues.push_back(std::move(*p));
        }
        return {};
    };
    if (auto r = bindObject(j, {text("deviceCode", d.DeviceCode), {"points", points}}); !r) return Fail(r.error());
    return d;
}

// The outer level of a nested record: each device is bound by bindDeviceValue, which binds its
// points in turn. A null element at either level gives an empty record.
Result<models::common::WriteDataParams> bindWriteElement(const OrderedJson& j) {
    models::common::WriteDataParams w;
    auto devices = [&w](const OrderedJson& v) -> Result<void> {
        if (!v.is_array()) return Fail(invalid(TypeError("devices", "[]DeviceValueParam", v.type_name())));
        w.DeviceValues.clear();
        for (const auto& e : v) {
            auto d = bindDeviceValue(e);
            if (!d) return Fail(d.error());
            w.DeviceValues.push_back(std::move(*d));
        }
        return {};
    };
    if (auto r = bindObject(j, {text("piCode", w.PiCode), {"devices", devices}}); !r) return Fail(r.error());
    return w;
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms and F5 upwards lies beyond U+10FFFF, so they get
    // length 0, as do stray continuation bytes.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF. The sequence has at least two
    // bytes here, so the read is in range.
    unsigned char c1 = byte(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so that a valid character after a broken sequence
            // survives: E4 B8 41 gives two replacement characters and then A.
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace

Result<OrderedJson> ParseBody(std::string_view raw) {
    if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(ErrorKind::Invalid, "EOF");
    // The parser refuses ill-formed UTF-8, so bad bytes are replaced before it sees them.
    const std::string body = validUtf8(raw);
    Builder b;
    // The last argument is strict mode: anything but white space after the first value is an
    // error.
    bool ok = OrderedJson::sax_parse(body.begin(), body.end(), &b, nlohmann::detail::input_format_t::json, true);
    if (!ok) return Fail(ErrorKind::Invalid, b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

Result<CodeParams> BindCodeParams(const OrderedJson& j) {
    CodeParams p;
    auto codes = [&p](const OrderedJson& v) { return readList(v, "codes", "[]string", p.Codes, readText); };
    if (auto r = bindObject(j, {text("code", p.Code), {"codes", codes}}); !r) return Fail(r.error());
    return p;
}

Result<IdParams> BindIdParams(const OrderedJson& j) {
    IdParams p;
    auto id = [&p](const OrderedJson& v) { return readId(v, "id", p.Id); };
    auto ids = [&p](const OrderedJson& v) { return readList(v, "ids", "[]uint64", p.Ids, readId); };
    if (auto r = bindObject(j, {{"id", id}, {"ids", ids}}); !r) return Fail(r.error());
    return p;
}

Result<MdParams> BindMdParams(const OrderedJson& j) {
    MdParams p;
    if (auto r = bindObject(j, {text("modelCode", p.ModelCode), text("deviceCode", p.DeviceCode)}); !r)
        return Fail(r.error());
    return p;
}

Result<changeState> BindChangeState(const OrderedJson& j) {
    changeState p;
    if (auto r = bindObject(j, {text("code", p.Code), text("protocol", p.Protocol)}); !r) return Fail(r.error());
    return p;
}

// Absent, null and empty lists all come out as an empty vector here, whereas IdParams keeps them
// apart.
Result<models::common::IdsParams> BindIdsParams(const OrderedJson& j) {
    std::optional<std::vector<uint64_t>> list;
    auto ids = [&list](const OrderedJson& v) { return readList(v, "ids", "[]uint64", list, readId); };
    if (auto r = bindObject(j, {{"ids", ids}}); !r) return Fail(r.error());
    return models::common::IdsParams{list.value_or(std::vector<uint64_t>{})};
}

Result<models::common::QueryParams> BindQueryParams(const OrderedJson& j) {
    // nlohmann::json sorts members by key, so document order is lost from here on; exact
    // duplicates are already resolved.
    return models::common::QueryParamsFromJson(nlohmann::json(j));
}

// A null body is an empty list, not an error. One bad element fails the whole request.
Result<std::vector<models::common::WriteDataParams>> BindWriteData(const OrderedJson& j) {
    std::vector<models::common::WriteDataParams> out;
    if (j.is_null()) return out;
    if (!j.is_array())
        return Fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(j.type_name()) +
                                            " into a list of WriteDataParams");
    for (const auto& e : j) {
        auto w = bindWriteElement(e);
        if (!w) return Fail(w.error());
        out.push_back(std::move(*w));
    }
    return out;
}

Result<uint64_t> ParseId(std::string_view text) {
    auto bad = [&] { return Fail(ErrorKind::Invalid, "id \"" + std::string(text) + "\": not an unsigned decimal number"); };
    if (text.empty()) return bad();
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return bad();
        uint64_t d = static_cast<uint64_t>(ch - '0');
        // Tested before multiplying, so v never wraps. With v = 1844674407370955161 the digit 5
        // still fits and gives the 64-bit maximum, while 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return Fail(ErrorKind::Invalid, "id \"" + std::string(text) + "\": out of the 64-bit range");
        v = v * 10 + d;
    }
    return v;
}

}  // namespace ranvex::api
