#pragma once

// The zip package of a workbook: its parts read within the bounds of Limits, and the
// relationships that lead from one part to another.

#include <zip.h>

#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/xlsx/workbook.h"
#include "platform/xlsx/xml_stream.h"

namespace ranvex::platform::xlsx::detail {

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved archive path
};

// The folder of a part ("xl/" for "xl/workbook.xml"), "" at the root.
std::string dirOf(const std::string& part);
// Whether a relationship type ends in suffix ("/worksheet", "/styles").
bool typeIs(const std::string& type, std::string_view suffix);

class Archive {
public:
    static Result<Archive> Open(const std::string& path, const Limits& limits);
    // The buffer is kept by the archive.
    static Result<Archive> OpenBuffer(std::string data, const Limits& limits);

    bool open() const { return zip_ != nullptr; }
    void Close();

    // Hands the bytes of one part to feed in chunks, within the bounds; false when the
    // archive has no such part. A feed that returns false ends the read.
    Result<bool> StreamPart(const std::string& path, const std::function<bool(std::string_view)>& feed);
    // Streams a part through an XML reader; false when the archive has no such part.
    Result<bool> StreamXml(const std::string& path, XmlStream& xml);
    // The parsed part, or null when the archive has no such part. Only for the small parts
    // (relationships, workbook, styles), which are held whole.
    Result<std::unique_ptr<pugi::xml_document>> ReadXml(const std::string& path);
    // The relationships of a part ("" for the package's own), external targets left out.
    Result<std::vector<Relationship>> Relationships(const std::string& part);

private:
    struct ZipDeleter {
        void operator()(zip_t* z) const {
            if (z) zip_discard(z);
        }
    };
    Result<std::optional<std::string>> readPart(const std::string& path);

    Limits limits_;
    std::unique_ptr<std::string> buffer_;  // backing store of an archive opened from memory
    std::unique_ptr<zip_t, ZipDeleter> zip_;
    std::uint64_t bytesRead_ = 0;  // all parts read so far, against max_total_bytes
};

}  // namespace ranvex::platform::xlsx::detail
