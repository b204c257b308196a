#pragma once

// XML access shared by the parts of a workbook: pugixml helpers for the small parts held
// whole, and a streaming reader over expat for the sheets and the shared strings.

#include <expat.h>

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace ranvex::platform::xlsx::detail {

// pugixml is not namespace aware: elements and attributes are matched on the
// part of the name after any prefix, so "x:sheet" and "sheet" are the same.
inline std::string_view localName(const char* name) {
    std::string_view s(name);
    auto p = s.rfind(':');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view local);
pugi::xml_attribute attr(pugi::xml_node n, std::string_view local);

template <class F>
void eachChild(pugi::xml_node n, std::string_view local, F&& f) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && localName(c.name()) == local) f(c);
}

// A streaming XML reader over expat: elements by local name, character data, and the
// first failure. References to entities a document type declares are never expanded:
// they read as their literal text.
class XmlStream {
public:
    XmlStream();
    virtual ~XmlStream();
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // Feeds the next bytes; false once the document or a handler failed.
    bool Feed(std::string_view bytes, bool last);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

protected:
    virtual void start(std::string_view local, const XML_Char** attrs) = 0;
    virtual void end(std::string_view local) = 0;
    virtual void text(std::string_view) {}

    // Stops the parse with a failure of the reader's own.
    void fail(std::string why);
    static const XML_Char* attrOf(const XML_Char** attrs, std::string_view local);

private:
    static void onStart(void* self, const XML_Char* name, const XML_Char** attrs);
    static void onEnd(void* self, const XML_Char* name);
    static void onText(void* self, const XML_Char* s, int len);
    static void onOther(void* self, const XML_Char* s, int len);

    XML_Parser parser_;
    std::string error_;
};

// Elements the two streamed parts are read by.
enum class El { Other, Sst, Si, Worksheet, SheetData, Row, C, V, F, Is, R, T, RPh };

// The element an opening tag starts, given its parent. A string item (<si> or <is>) holds
// plain <t> or rich-text runs <r><t>; phonetic runs (<rPh>) are not displayed text.
inline El elementOf(El parent, bool top, std::string_view local) {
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

}  // namespace ranvex::platform::xlsx::detail
