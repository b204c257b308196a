/*
 * Streams the shared strings part and packs its items into one pool. The reader keeps a stack of
 * open elements, gathers the text of T elements into the current item and, when the item closes,
 * appends it to the pool and records where it ends.
 */
#include "platform/xlsx/shared_strings.h"

#include "platform/xlsx/ooxml_text.h"
#include "platform/xlsx/xml_stream.h"

namespace ranvex::platform::xlsx::detail {

Result<void> SharedStrings::Load(Archive& archive, const std::string& part, const Limits& limits) {
    struct Reader : XmlStream {
        SharedStrings& out;
        std::uint64_t max;
        std::vector<El> stack;
        std::string item;
        Reader(SharedStrings& o, std::uint64_t m) : out(o), max(m) {}
        void start(std::string_view local, const XML_Char**) override {
            El el = elementOf(stack.empty() ? El::Other : stack.back(), stack.empty(), local);
            if (el == El::Si) item.clear();
            stack.push_back(el);
        }
        void end(std::string_view) override {
            El el = stack.back();
            stack.pop_back();
            if (el != El::Si) return;
            if (out.ends_.size() >= max) return fail("too many shared strings");
            out.pool_ += unescapeOoxml(std::move(item));
            // An empty item is recorded too, since cells refer to strings by position.
            out.ends_.push_back(out.pool_.size());
        }
        void text(std::string_view t) override {
            if (!stack.empty() && stack.back() == El::T) item.append(t);
        }
    } reader(*this, limits.max_shared_strings);
    auto r = archive.StreamXml(part, reader);
    // Only an error is passed on; when the part is absent the load succeeds and adds no strings.
    if (!r) return Fail(r.error());
    return {};
}

}  // namespace ranvex::platform::xlsx::detail
