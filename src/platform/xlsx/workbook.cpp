#include "platform/xlsx/workbook.h"

#include <expat.h>
#include <zip.h>

#include <charconv>
#include <functional>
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

// A streaming XML reader over expat: elements by local name, character data, and the
// first failure. References to entities a document type declares are never expanded:
// they read as their literal text.
class XmlStream {
public:
    XmlStream() : parser_(XML_ParserCreate("UTF-8")) {
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlStream::onStart, &XmlStream::onEnd);
        XML_SetCharacterDataHandler(parser_, &XmlStream::onText);
        // A default handler turns off the expansion of declared entities; their references
        // reach it as text.
        XML_SetDefaultHandler(parser_, &XmlStream::onOther);
    }
    virtual ~XmlStream() { XML_ParserFree(parser_); }
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // Feeds the next bytes; false once the document or a handler failed.
    bool Feed(std::string_view bytes, bool last) {
        if (failed()) return false;
        if (XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last ? 1 : 0) == XML_STATUS_ERROR &&
            error_.empty())
            error_ = std::string("malformed part: ") + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser_));
        return !failed();
    }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

protected:
    virtual void start(std::string_view local, const XML_Char** attrs) = 0;
    virtual void end(std::string_view local) = 0;
    virtual void text(std::string_view) {}

    // Stops the parse with a failure of the reader's own.
    void fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        XML_StopParser(parser_, XML_FALSE);
    }
    static const XML_Char* attrOf(const XML_Char** attrs, std::string_view local) {
        for (int i = 0; attrs[i] != nullptr; i += 2)
            if (localName(attrs[i]) == local) return attrs[i + 1];
        return nullptr;
    }

private:
    static void onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        static_cast<XmlStream*>(self)->start(localName(name), attrs);
    }
    static void onEnd(void* self, const XML_Char* name) { static_cast<XmlStream*>(self)->end(localName(name)); }
    static void onText(void* self, const XML_Char* s, int len) {
        static_cast<XmlStream*>(self)->text(std::string_view(s, static_cast<size_t>(len)));
    }
    static void onOther(void* self, const XML_Char* s, int len) {
        std::string_view markup(s, static_cast<size_t>(len));
        if (markup.size() > 2 && markup.front() == '&' && markup.back() == ';')
            static_cast<XmlStream*>(self)->text(markup);
    }

    XML_Parser parser_;
    std::string error_;
};

// Elements the two streamed parts are read by.
enum class El { Other, Sst, Si, Worksheet, SheetData, Row, C, V, F, Is, R, T, RPh };

// The element an opening tag starts, given its parent. A string item (<si> or <is>) holds
// plain <t> or rich-text runs <r><t>; phonetic runs (<rPh>) are not displayed text.
El elementOf(El parent, bool top, std::string_view local) {
    if (top) return local == "sst" ? El::Sst : local == "worksheet" ? El::Worksheet : El::Other;
    switch (parent) {
        case El::Sst: return local == "si" ? El::Si : El::Other;
        case El::Worksheet: return local == "sheetData" ? El::SheetData : El::Other;
        case El::SheetData: return local == "row" ? El::Row : El::Other;
        case El::Row: return local == "c" ? El::C : El::Other;
        case El::C: return local == "v" ? El::V : local == "f" ? El::F : local == "is" ? El::Is : El::Other;
        case El::Si:
        case El::Is: return local == "t" ? El::T : local == "r" ? El::R : El::Other;
        case El::R: return local == "t" ? El::T : El::Other;
        default: return El::Other;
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
    std::string sharedPool;                 // the shared strings, end to end
    std::vector<std::uint64_t> sharedEnds;  // where each shared string ends in the pool
    std::vector<NumberFormat> cellFormats;  // by cell style index
    bool date1904 = false;                  // serial dates count from 1904-01-01

    // Hands the bytes of one part to feed in chunks, within the bounds; false when the
    // archive has no such part. A feed that returns false ends the read.
    Result<bool> streamPart(const std::string& path, const std::function<bool(std::string_view)>& feed) {
        if (!zip) return Fail(ErrorKind::Closed, "workbook is closed");
        zip_int64_t idx = zip_name_locate(zip.get(), path.c_str(), ZIP_FL_NOCASE);
        if (idx < 0) return false;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0)
            return Fail(ErrorKind::Invalid, "cannot stat part " + path + ": " + zip_strerror(zip.get()));
        std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(idx), 0);
        if (!f) return Fail(ErrorKind::Invalid, "cannot open part " + path + ": " + zip_strerror(zip.get()));
        std::uint64_t size = 0;
        std::vector<char> buf(64 * 1024);
        for (;;) {
            zip_int64_t n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) {
                std::string msg = zip_file_strerror(f);
                zip_fclose(f);
                return Fail(ErrorKind::Invalid, "cannot read part " + path + ": " + msg);
            }
            if (n == 0) break;
            size += static_cast<std::uint64_t>(n);
            bytesRead += static_cast<std::uint64_t>(n);
            const char* refused = nullptr;
            if (size > limits.max_part_bytes) {
                refused = "part too large";
            } else if (bytesRead > limits.max_total_bytes) {
                refused = "workbook too large";
            } else if (size > limits.ratio_grace_bytes && size / (compressed ? compressed : 1) > limits.max_ratio) {
                refused = "compression ratio too high";
            }
            if (refused) {
                zip_fclose(f);
                return Fail(ErrorKind::Invalid, std::string(refused) + ": " + path);
            }
            if (!feed(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
        }
        zip_fclose(f);
        return true;
    }

    // The bytes of one part, or nullopt when the archive has no such part. Only for the
    // small parts (relationships, workbook, styles), which are held whole.
    Result<std::optional<std::string>> readPart(const std::string& path) {
        std::string out;
        auto found = streamPart(path, [&](std::string_view chunk) {
            out.append(chunk);
            return out.size() <= limits.max_small_part_bytes;
        });
        if (!found) return Fail(found.error());
        if (!*found) return std::optional<std::string>{};
        if (out.size() > limits.max_small_part_bytes) return Fail(ErrorKind::Invalid, "part too large: " + path);
        return std::optional<std::string>(std::move(out));
    }

    // Streams a part through an XML reader; false when the archive has no such part.
    Result<bool> streamXml(const std::string& path, XmlStream& xml) {
        auto found = streamPart(path, [&](std::string_view chunk) { return xml.Feed(chunk, false); });
        if (!found) return Fail(found.error());
        if (!*found) return false;
        xml.Feed({}, true);
        if (xml.failed()) return Fail(ErrorKind::Invalid, xml.error() + " in " + path);
        return true;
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

        auto workbookNode = child(**wb, "workbook");
        std::string_view d1904 = attr(child(workbookNode, "workbookPr"), "date1904").value();
        date1904 = d1904 == "1" || d1904 == "true";
        eachChild(child(workbookNode, "sheets"), "sheet", [&](pugi::xml_node s) {
            auto it = byId.find(attr(s, "id").value());
            sheets.push_back({attr(s, "name").value(), it == byId.end() ? std::string() : it->second});
            names.push_back(sheets.back().name);
        });

        if (auto r = loadSharedStrings(sharedPart); !r) return r;
        return loadStyles(stylesPart);
    }

    Result<void> loadSharedStrings(const std::string& part) {
        struct Reader : XmlStream {
            Impl& wb;
            std::vector<El> stack;
            std::string item;
            explicit Reader(Impl& w) : wb(w) {}
            void start(std::string_view local, const XML_Char**) override {
                El el = elementOf(stack.empty() ? El::Other : stack.back(), stack.empty(), local);
                if (el == El::Si) item.clear();
                stack.push_back(el);
            }
            void end(std::string_view) override {
                El el = stack.back();
                stack.pop_back();
                if (el != El::Si) return;
                if (wb.sharedEnds.size() >= wb.limits.max_shared_strings) return fail("too many shared strings");
                wb.sharedPool += unescapeOoxml(std::move(item));
                wb.sharedEnds.push_back(wb.sharedPool.size());
            }
            void text(std::string_view t) override {
                if (!stack.empty() && stack.back() == El::T) item.append(t);
            }
        } reader(*this);
        auto r = streamXml(part, reader);
        if (!r) return Fail(r.error());
        return {};
    }

    std::string_view sharedString(std::size_t i) const {
        std::uint64_t from = i == 0 ? 0 : sharedEnds[i - 1];
        return std::string_view(sharedPool).substr(from, sharedEnds[i] - from);
    }

    Result<void> loadStyles(const std::string& part) {
        auto doc = readXml(part);
        if (!doc) return Fail(doc.error());
        if (!*doc) return {};
        auto styleSheet = child(**doc, "styleSheet");
        // Codes a workbook gives override the built-in code of the same id.
        std::map<std::uint64_t, NumberFormat> byId;
        eachChild(child(styleSheet, "numFmts"), "numFmt", [&](pugi::xml_node f) {
            if (auto id = parseUnsigned(attr(f, "numFmtId").value()))
                byId[*id] = NumberFormat::Code(attr(f, "formatCode").value());
        });
        eachChild(child(styleSheet, "cellXfs"), "xf", [&](pugi::xml_node xf) {
            auto id = parseUnsigned(attr(xf, "numFmtId").value()).value_or(0);
            auto it = byId.find(id);
            if (it == byId.end())
                it = byId.emplace(id, id < 164 ? NumberFormat::Builtin(static_cast<int>(id)) : NumberFormat()).first;
            cellFormats.push_back(it->second);
        });
        return {};
    }

    const NumberFormat& formatOf(const std::string& style) const {
        static const NumberFormat kGeneral;
        std::uint64_t i = parseUnsigned(style).value_or(0);
        return i < cellFormats.size() ? cellFormats[i] : kGeneral;
    }

    // A cell as read: its type and style attributes, its value text (or its inline string)
    // and whether it holds a formula.
    struct RawCell {
        std::string type;
        std::string style;
        std::string value;
        bool hasValue = false;
        bool inlineString = false;
        bool formula = false;
    };

    // The displayed text of a cell; filled when it holds a non-empty value or a formula.
    Result<std::optional<std::string>> cellText(const RawCell& c) {
        std::string out;
        if (c.type == "inlineStr") {
            out = formatOf(c.style).Text(c.inlineString ? unescapeOoxml(c.value) : c.value);
        } else if (!c.hasValue) {
            // a formula never calculated, or a styled empty cell
        } else if (c.type == "s") {
            auto idx = parseUnsigned(c.value);
            if (!idx || *idx >= sharedEnds.size())
                return Fail(ErrorKind::Invalid, "shared string index out of range: " + c.value);
            out = formatOf(c.style).Text(sharedString(static_cast<std::size_t>(*idx)));
        } else if (c.type == "b") {
            out = c.value == "1" ? "TRUE" : c.value == "0" ? "FALSE" : c.value;
        } else if (c.type == "str") {
            out = formatOf(c.style).Text(unescapeOoxml(c.value));
        } else if (c.type == "e" || c.type == "d") {
            out = unescapeOoxml(c.value);
        } else {
            out = FormatNumber(c.value, formatOf(c.style), date1904);
        }
        if (!c.formula && out.empty()) return std::optional<std::string>{};
        return std::optional<std::string>(std::move(out));
    }

    // Streams the rows of a sheet that hold a filled cell to visit, in ascending row
    // order; only the row being read is held. A row number given twice merges, later
    // cells winning place by place; a filled row numbered below one before it is refused.
    Result<void> eachRow(std::string_view name, const RowVisitor& visit) {
        if (!zip) return Fail(ErrorKind::Closed, "workbook is closed");
        const SheetEntry* sheet = nullptr;
        for (auto& s : sheets)
            if (s.name == name) sheet = &s;
        if (!sheet) return Fail(ErrorKind::NotFound, "no sheet named " + std::string(name));
        if (sheet->part.empty()) return Fail(ErrorKind::Invalid, "sheet " + sheet->name + " has no part");

        struct Reader : XmlStream {
            Impl& wb;
            const SheetEntry& sheet;
            const RowVisitor& visit;
            std::vector<El> stack;
            std::uint64_t slots = 0;
            std::uint64_t prevRow = 0;
            std::uint64_t rowNum = 0;
            std::uint32_t prevCol = 0;
            std::uint32_t col = 0;
            Row row;
            RawCell cell;
            bool firstValue = true;
            std::uint64_t pendingNum = 0;  // row number of pending, 0 when none
            Row pending;                   // the last filled row, not yet visited

            Reader(Impl& w, const SheetEntry& s, const RowVisitor& v) : wb(w), sheet(s), visit(v) {}

            void flush() {
                if (pendingNum == 0) return;
                visit(pendingNum, std::move(pending));
                pending.clear();
                pendingNum = 0;
            }
            void start(std::string_view local, const XML_Char** attrs) override {
                El el = elementOf(stack.empty() ? El::Other : stack.back(), stack.empty(), local);
                stack.push_back(el);
                if (el == El::Row) startRow(attrs);
                else if (el == El::C) startCell(attrs);
                else if (el == El::F) cell.formula = true;
                else if (el == El::V && firstValue) cell.hasValue = true;
                else if (el == El::Is) cell.inlineString = true;
            }
            void startRow(const XML_Char** attrs) {
                rowNum = prevRow + 1;
                if (const char* r = attrOf(attrs, "r")) {
                    auto n = parseUnsigned(r);
                    if (!n || *n == 0) return fail("bad row number " + std::string(r));
                    rowNum = *n;
                }
                if (rowNum > wb.limits.max_rows) return fail("too many rows in sheet " + sheet.name);
                prevRow = rowNum;
                prevCol = 0;
                row.clear();
            }
            void startCell(const XML_Char** attrs) {
                col = prevCol + 1;
                if (const char* ref = attrOf(attrs, "r")) {
                    bool tooLarge = false;
                    std::uint32_t n = columnOf(ref, wb.limits.max_columns, tooLarge);
                    if (tooLarge) return fail("column out of range: " + std::string(ref));
                    if (n) col = n;
                }
                if (col > wb.limits.max_columns) return fail("too many columns in sheet " + sheet.name);
                prevCol = col;
                cell = RawCell{};
                const char* t = attrOf(attrs, "t");
                const char* st = attrOf(attrs, "s");
                cell.type = t ? t : "";
                cell.style = st ? st : "";
                firstValue = true;
            }
            void end(std::string_view) override {
                El el = stack.back();
                stack.pop_back();
                if (el == El::V) firstValue = false;
                else if (el == El::C) endCell();
                else if (el == El::Row) endRow();
            }
            void endCell() {
                auto text = wb.cellText(cell);
                if (!text) return fail(text.error().message);
                if (!*text) return;
                if (row.size() < col) {
                    slots += col - row.size();
                    if (slots > wb.limits.max_cells) return fail("too many cells in sheet " + sheet.name);
                    row.resize(col);
                }
                row[col - 1] = std::move(**text);
            }
            void endRow() {
                if (row.empty()) return;
                if (pendingNum == rowNum) {
                    // The same row number twice: later cells win, place by place.
                    if (pending.size() < row.size()) pending.resize(row.size());
                    for (size_t i = 0; i < row.size(); ++i)
                        if (!row[i].empty()) pending[i] = std::move(row[i]);
                    return;
                }
                if (rowNum < pendingNum) return fail("rows out of order in sheet " + sheet.name);
                flush();
                pendingNum = rowNum;
                pending = std::move(row);
                row.clear();
            }
            void text(std::string_view t) override {
                if (stack.empty()) return;
                El el = stack.back();
                if (el == El::V && firstValue && !cell.inlineString) cell.value.append(t);
                else if (el == El::T && cell.inlineString) cell.value.append(t);
            }
        } reader(*this, *sheet, visit);

        auto found = streamXml(sheet->part, reader);
        if (!found) return Fail(found.error());
        if (!*found) return Fail(ErrorKind::Invalid, "missing sheet part " + sheet->part);
        reader.flush();
        return {};
    }

    Result<std::vector<Row>> rows(std::string_view name) {
        std::vector<Row> out;
        auto r = eachRow(name, [&](std::uint64_t number, Row&& row) {
            out.resize(number);
            out[number - 1] = std::move(row);
        });
        if (!r) return Fail(r.error());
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

Result<void> Workbook::EachRow(std::string_view name, const RowVisitor& visit) {
    if (!impl_) return Fail(ErrorKind::Closed, "workbook is closed");
    return impl_->eachRow(name, visit);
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
