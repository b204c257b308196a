#include "platform/xlsx/workbook.h"

#include <zip.h>

#include <charconv>
#include <map>
#include <optional>
#include <pugixml.hpp>

#include "platform/xlsx/number_format.h"

namespace ranvex::platform::xlsx {

namespace {

struct ZipDeleter {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;

struct SheetEntry {
    std::string name;
    std::string part;  // archive path of the worksheet, empty when it has none
};

// pugixml is not namespace aware: elements and attributes are matched on the
// part of the name after any prefix, so "x:sheet" and "sheet" are the same.
std::string_view localName(const char* name) {
    std::string_view s(name);
    auto p = s.rfind(':');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view local) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
    return {};
}

template <class F>
void eachChild(pugi::xml_node n, std::string_view local, F&& f) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && localName(c.name()) == local) f(c);
}

pugi::xml_attribute attr(pugi::xml_node n, std::string_view local) {
    for (auto a : n.attributes())
        if (localName(a.name()) == local) return a;
    return {};
}

// The character data directly inside an element (text and CDATA sections).
std::string text(pugi::xml_node n) {
    std::string out;
    for (auto c : n.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Strings escape characters XML cannot hold as "_xHHHH_" ("_x005F_" is a literal "_").
std::string unescapeOoxml(std::string s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            bool ok = true;
            for (size_t k = 2; k < 6; ++k) {
                int d = hexDigit(s[i + k]);
                if (d < 0) ok = false;
                cp = cp * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
            }
            if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
                appendUtf8(out, cp);
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A string item (<si> or <is>): plain <t>, or rich-text runs joined; phonetic
// runs (<rPh>) and properties are not part of the displayed text.
std::string stringItem(pugi::xml_node item) {
    std::string out;
    for (auto c : item.children()) {
        if (c.type() != pugi::node_element) continue;
        auto name = localName(c.name());
        if (name == "t") {
            out += text(c);
        } else if (name == "r") {
            out += text(child(c, "t"));
        }
    }
    return unescapeOoxml(std::move(out));
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string dirOf(const std::string& part) {
    auto p = part.rfind('/');
    return p == std::string::npos ? std::string() : part.substr(0, p + 1);
}

std::string relsOf(const std::string& part) {
    auto p = part.rfind('/');
    std::string dir = p == std::string::npos ? std::string() : part.substr(0, p + 1);
    std::string file = p == std::string::npos ? part : part.substr(p + 1);
    return dir + "_rels/" + file + ".rels";
}

// A relationship target: absolute ("/xl/worksheets/sheet1.xml") from the
// archive root, otherwise relative to the source part's folder.
std::string resolveTarget(const std::string& baseDir, std::string_view target) {
    std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                             : baseDir + std::string(target);
    std::vector<std::string> segs;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string seg = joined.substr(start, end - start);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(std::move(seg));
        }
        start = end + 1;
    }
    std::string out;
    for (auto& s : segs) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved archive path
};

bool typeIs(const std::string& type, std::string_view suffix) {
    return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Column number (A = 1) of a cell reference such as "AB12"; 0 when there are no letters.
std::uint32_t columnOf(std::string_view ref, std::uint32_t maxColumn, bool& tooLarge) {
    std::uint64_t col = 0;
    for (char c : ref) {
        if (c >= 'A' && c <= 'Z') {
            col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            col = col * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
        } else {
            break;
        }
        if (col > maxColumn) {
            tooLarge = true;
            return 0;
        }
    }
    return static_cast<std::uint32_t>(col);
}

Error zipOpenError(int code, const std::string& what) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string msg = what + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    switch (code) {
        case ZIP_ER_NOENT: return Error{ErrorKind::NotFound, msg};
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK: return Error{ErrorKind::Io, msg};
        default: return Error{ErrorKind::Invalid, msg};
    }
}

}  // namespace

struct Workbook::Impl {
    Limits limits;
    std::string buffer;  // backing store of an archive opened from memory
    ZipPtr zip;
    std::uint64_t bytesRead = 0;
    std::vector<std::string> names;
    std::vector<SheetEntry> sheets;
    std::vector<std::string> sharedStrings;
    std::vector<NumberFormat> cellFormats;  // by cell style index

    // The bytes of one part, or nullopt when the archive has no such part.
    Result<std::optional<std::string>> readPart(const std::string& path) {
        if (!zip) return Fail(ErrorKind::Closed, "workbook is closed");
        zip_int64_t idx = zip_name_locate(zip.get(), path.c_str(), ZIP_FL_NOCASE);
        if (idx < 0) return std::optional<std::string>{};
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0)
            return Fail(ErrorKind::Invalid, "cannot stat part " + path + ": " + zip_strerror(zip.get()));
        std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(idx), 0);
        if (!f) return Fail(ErrorKind::Invalid, "cannot open part " + path + ": " + zip_strerror(zip.get()));
        std::string out;
        char buf[64 * 1024];
        for (;;) {
            zip_int64_t n = zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                std::string msg = zip_file_strerror(f);
                zip_fclose(f);
                return Fail(ErrorKind::Invalid, "cannot read part " + path + ": " + msg);
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
            bytesRead += static_cast<std::uint64_t>(n);
            const char* refused = nullptr;
            if (out.size() > limits.max_part_bytes) {
                refused = "part too large";
            } else if (bytesRead > limits.max_total_bytes) {
                refused = "workbook too large";
            } else if (out.size() > limits.ratio_grace_bytes &&
                       out.size() / (compressed ? compressed : 1) > limits.max_ratio) {
                refused = "compression ratio too high";
            }
            if (refused) {
                zip_fclose(f);
                return Fail(ErrorKind::Invalid, std::string(refused) + ": " + path);
            }
        }
        zip_fclose(f);
        return std::optional<std::string>(std::move(out));
    }

    // The parsed part, or null when the archive has no such part.
    Result<std::unique_ptr<pugi::xml_document>> readXml(const std::string& path) {
        auto bytes = readPart(path);
        if (!bytes) return Fail(bytes.error());
        if (!*bytes) return std::unique_ptr<pugi::xml_document>{};
        auto doc = std::make_unique<pugi::xml_document>();
        // Whitespace-only text is kept where it is an element's only content:
        // <t xml:space="preserve"> </t> is a blank cell text. Document type
        // declarations are skipped and their entities never expanded.
        auto res = doc->load_buffer((*bytes)->data(), (*bytes)->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
        if (!res) return Fail(ErrorKind::Invalid, "malformed part " + path + ": " + res.description());
        return doc;
    }

    Result<std::vector<Relationship>> relationships(const std::string& part) {
        std::vector<Relationship> out;
        auto doc = readXml(relsOf(part));
        if (!doc) return Fail(doc.error());
        if (!*doc) return out;
        std::string base = dirOf(part);
        eachChild(child(**doc, "Relationships"), "Relationship", [&](pugi::xml_node r) {
            if (std::string_view(attr(r, "TargetMode").value()) == "External") return;
            out.push_back({attr(r, "Id").value(), attr(r, "Type").value(), resolveTarget(base, attr(r, "Target").value())});
        });
        return out;
    }

    Result<void> load() {
        auto rootRels = relationships("");
        if (!rootRels) return Fail(rootRels.error());
        std::string workbookPart = "xl/workbook.xml";
        for (auto& r : *rootRels)
            if (typeIs(r.type, "/officeDocument")) workbookPart = r.target;

        auto wb = readXml(workbookPart);
        if (!wb) return Fail(wb.error());
        if (!*wb) return Fail(ErrorKind::Invalid, "not a workbook: no " + workbookPart);

        auto rels = relationships(workbookPart);
        if (!rels) return Fail(rels.error());
        std::map<std::string, std::string, std::less<>> byId;
        std::string sharedPart = dirOf(workbookPart) + "sharedStrings.xml";
        std::string stylesPart = dirOf(workbookPart) + "styles.xml";
        for (auto& r : *rels) {
            byId[r.id] = r.target;
            if (typeIs(r.type, "/sharedStrings")) sharedPart = r.target;
            if (typeIs(r.type, "/styles")) stylesPart = r.target;
        }

        eachChild(child(child(**wb, "workbook"), "sheets"), "sheet", [&](pugi::xml_node s) {
            auto it = byId.find(attr(s, "id").value());
            sheets.push_back({attr(s, "name").value(), it == byId.end() ? std::string() : it->second});
            names.push_back(sheets.back().name);
        });

        if (auto r = loadSharedStrings(sharedPart); !r) return r;
        return loadStyles(stylesPart);
    }

    Result<void> loadSharedStrings(const std::string& part) {
        auto doc = readXml(part);
        if (!doc) return Fail(doc.error());
        if (!*doc) return {};
        bool tooMany = false;
        eachChild(child(**doc, "sst"), "si", [&](pugi::xml_node si) {
            if (tooMany) return;
            if (sharedStrings.size() >= limits.max_shared_strings) {
                tooMany = true;
                return;
            }
            sharedStrings.push_back(stringItem(si));
        });
        if (tooMany) return Fail(ErrorKind::Invalid, "too many shared strings");
        return {};
    }

    Result<void> loadStyles(const std::string& part) {
        auto doc = readXml(part);
        if (!doc) return Fail(doc.error());
        if (!*doc) return {};
        auto styleSheet = child(**doc, "styleSheet");
        std::map<std::uint64_t, NumberFormat> custom;
        eachChild(child(styleSheet, "numFmts"), "numFmt", [&](pugi::xml_node f) {
            if (auto id = parseUnsigned(attr(f, "numFmtId").value()))
                custom[*id] = CustomNumberFormat(attr(f, "formatCode").value());
        });
        eachChild(child(styleSheet, "cellXfs"), "xf", [&](pugi::xml_node xf) {
            auto id = parseUnsigned(attr(xf, "numFmtId").value()).value_or(0);
            auto it = custom.find(id);
            cellFormats.push_back(it != custom.end() ? it->second
                                  : id < 164      ? BuiltinNumberFormat(static_cast<int>(id))
                                                  : NumberFormat::General);
        });
        return {};
    }

    struct Cell {
        bool filled = false;
        std::string text;
    };

    Result<Cell> cellText(pugi::xml_node c) {
        std::string_view type = attr(c, "t").value();
        bool formula = static_cast<bool>(child(c, "f"));
        auto v = child(c, "v");
        Cell out;
        if (type == "inlineStr") {
            auto is = child(c, "is");
            out.text = is ? stringItem(is) : text(v);
        } else if (!v) {
            out.text.clear();  // a formula never calculated, or a styled empty cell
        } else if (type == "s") {
            auto idx = parseUnsigned(text(v));
            if (!idx || *idx >= sharedStrings.size())
                return Fail(ErrorKind::Invalid, "shared string index out of range: " + text(v));
            out.text = sharedStrings[*idx];
        } else if (type == "b") {
            std::string raw = text(v);
            out.text = raw == "1" ? "TRUE" : raw == "0" ? "FALSE" : raw;
        } else if (type == "str" || type == "e" || type == "d") {
            out.text = unescapeOoxml(text(v));
        } else {
            std::uint64_t style = parseUnsigned(attr(c, "s").value()).value_or(0);
            NumberFormat fmt = style < cellFormats.size() ? cellFormats[style] : NumberFormat::General;
            out.text = FormatNumber(text(v), fmt);
        }
        out.filled = formula || !out.text.empty();
        return out;
    }

    Result<std::vector<Row>> rows(std::string_view name) {
        if (!zip) return Fail(ErrorKind::Closed, "workbook is closed");
        const SheetEntry* sheet = nullptr;
        for (auto& s : sheets)
            if (s.name == name) sheet = &s;
        if (!sheet) return Fail(ErrorKind::NotFound, "no sheet named " + std::string(name));
        if (sheet->part.empty()) return Fail(ErrorKind::Invalid, "sheet " + sheet->name + " has no part");
        std::vector<Row> out;
        auto doc = readXml(sheet->part);
        if (!doc) return Fail(doc.error());
        if (!*doc) return Fail(ErrorKind::Invalid, "missing sheet part " + sheet->part);

        std::uint64_t slots = 0;
        std::uint64_t prevRow = 0;
        auto data = child(child(**doc, "worksheet"), "sheetData");
        for (auto r : data.children()) {
            if (r.type() != pugi::node_element || localName(r.name()) != "row") continue;
            std::uint64_t rowNum = prevRow + 1;
            if (auto a = attr(r, "r"); a) {
                auto n = parseUnsigned(a.value());
                if (!n || *n == 0) return Fail(ErrorKind::Invalid, "bad row number " + std::string(a.value()));
                rowNum = *n;
            }
            if (rowNum > limits.max_rows) return Fail(ErrorKind::Invalid, "too many rows in sheet " + sheet->name);
            prevRow = rowNum;

            Row row;
            std::uint32_t prevCol = 0;
            for (auto c : r.children()) {
                if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
                std::uint32_t col = prevCol + 1;
                if (auto ref = attr(c, "r"); ref) {
                    bool tooLarge = false;
                    std::uint32_t n = columnOf(ref.value(), limits.max_columns, tooLarge);
                    if (tooLarge) return Fail(ErrorKind::Invalid, "column out of range: " + std::string(ref.value()));
                    if (n) col = n;
                }
                if (col > limits.max_columns) return Fail(ErrorKind::Invalid, "too many columns in sheet " + sheet->name);
                prevCol = col;
                auto cell = cellText(c);
                if (!cell) return Fail(cell.error());
                if (!cell->filled) continue;
                if (row.size() < col) {
                    slots += col - row.size();
                    if (slots > limits.max_cells)
                        return Fail(ErrorKind::Invalid, "too many cells in sheet " + sheet->name);
                    row.resize(col);
                }
                row[col - 1] = std::move(cell->text);
            }
            if (row.empty()) continue;
            if (out.size() < rowNum) out.resize(rowNum);
            Row& dest = out[rowNum - 1];
            if (dest.empty()) {
                dest = std::move(row);
            } else {
                // The same row number twice: later cells win, place by place.
                if (dest.size() < row.size()) dest.resize(row.size());
                for (size_t i = 0; i < row.size(); ++i)
                    if (!row[i].empty()) dest[i] = std::move(row[i]);
            }
        }
        return out;
    }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::Open(const std::string& path, const Limits& limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) return Fail(zipOpenError(code, "cannot open workbook " + path));
    impl->zip.reset(z);
    if (auto r = impl->load(); !r) return Fail(r.error());
    return Workbook(std::move(impl));
}

Result<Workbook> Workbook::OpenBuffer(std::string data, const Limits& limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->buffer = std::move(data);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(impl->buffer.data(), impl->buffer.size(), 0, &err);
    if (!src) {
        Error e = zipOpenError(zip_error_code_zip(&err), "cannot open workbook buffer");
        zip_error_fini(&err);
        return Fail(std::move(e));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
        zip_source_free(src);
        Error e = zipOpenError(zip_error_code_zip(&err), "cannot open workbook buffer");
        zip_error_fini(&err);
        return Fail(std::move(e));
    }
    zip_error_fini(&err);
    impl->zip.reset(z);
    if (auto r = impl->load(); !r) return Fail(r.error());
    return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::SheetNames() const {
    static const std::vector<std::string> kNone;
    return impl_ ? impl_->names : kNone;
}

Result<std::vector<Row>> Workbook::Rows(std::string_view name) {
    if (!impl_) return Fail(ErrorKind::Closed, "workbook is closed");
    return impl_->rows(name);
}

Result<void> Workbook::Close() {
    if (!impl_ || !impl_->zip) return Fail(ErrorKind::Closed, "workbook is closed");
    impl_->zip.reset();
    impl_->buffer.clear();
    return {};
}

}  // namespace ranvex::platform::xlsx
