/*
 * Looks up pugixml nodes by local name and adapts expat's C callbacks to the virtual methods of
 * XmlStream. Feed pushes bytes into expat, which calls the static handlers; these recover the
 * object from the user data pointer and call start, end or text. The first error is kept and makes
 * every later Feed return false.
 */
#include "platform/xlsx/xml_stream.h"

namespace ranvex::platform::xlsx::detail {

pugi::xml_node child(pugi::xml_node n, std::string_view local) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
    return {};
}

pugi::xml_attribute attr(pugi::xml_node n, std::string_view local) {
    for (auto a : n.attributes())
        if (localName(a.name()) == local) return a;
    return {};
}

XmlStream::XmlStream() : parser_(XML_ParserCreate("UTF-8")) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::onStart, &XmlStream::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlStream::onText);
    // A default handler turns off the expansion of declared entities; their references
    // reach it as text.
    XML_SetDefaultHandler(parser_, &XmlStream::onOther);
}

XmlStream::~XmlStream() { XML_ParserFree(parser_); }

bool XmlStream::Feed(std::string_view bytes, bool last) {
    if (failed()) return false;
    // When a handler has called fail, XML_Parse reports an error too; the handler's own reason is
    // then kept.
    if (XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last ? 1 : 0) == XML_STATUS_ERROR &&
        error_.empty())
        error_ = std::string("malformed part: ") + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser_));
    return !failed();
}

// The stop cannot be resumed. Expat may still deliver a pending callback after it, such as the end
// of an empty element, so a later reason must not replace the first.
void XmlStream::fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
}

// Expat passes names and values alternately, closed by a null pointer.
const XML_Char* XmlStream::attrOf(const XML_Char** attrs, std::string_view local) {
    for (int i = 0; attrs[i] != nullptr; i += 2)
        if (localName(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

void XmlStream::onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<XmlStream*>(self)->start(localName(name), attrs);
}

void XmlStream::onEnd(void* self, const XML_Char* name) { static_cast<XmlStream*>(self)->end(localName(name)); }

void XmlStream::onText(void* self, const XML_Char* s, int len) {
    static_cast<XmlStream*>(self)->text(std::string_view(s, static_cast<size_t>(len)));
}

void XmlStream::onOther(void* self, const XML_Char* s, int len) {
    std::string_view markup(s, static_cast<size_t>(len));
    // Comments and declarations arrive here as well; only a token shaped like "&name;" counts as
    // text.
    if (markup.size() > 2 && markup.front() == '&' && markup.back() == ';')
        static_cast<XmlStream*>(self)->text(markup);
}

}  // namespace ranvex::platform::xlsx::detail
