/*
 * Opens an xlsx package, lists its sheets and serves their rows. Opening builds the archive and
 * then an Impl whose load must succeed before a Workbook is handed out, so the sheet list, shared
 * strings and cell formats are ready by the first read. A read by name runs through Impl::eachRow,
 * which picks the worksheet part and passes those tables to StreamSheet; collecting all rows at
 * once uses the same path. Closing ends row reads but leaves the sheet names available.
 */
#include "platform/xlsx/workbook.h"

#include <map>

#include "platform/xlsx/archive.h"
#include "platform/xlsx/cell_formats.h"
#include "platform/xlsx/shared_strings.h"
#include "platform/xlsx/sheet_reader.h"
#include "platform/xlsx/xml_stream.h"

namespace ranvex::platform::xlsx {

using detail::attr;
using detail::child;
using detail::eachChild;

struct Workbook::Impl {
    struct SheetEntry {
        std::string name;
        std::string part;  // archive path of the worksheet, empty when it has none
    };

    Limits limits;
    detail::Archive archive;
    // The names of sheets again, in the same order, so that SheetNames can return a reference to a
    // plain list.
    std::vector<std::string> names;
    std::vector<SheetEntry> sheets;
    detail::SharedStrings shared;
    detail::CellFormats formats;
    bool date1904 = false;  // serial dates count from 1904-01-01

    Impl(const Limits& l, detail::Archive a) : limits(l), archive(std::move(a)) {}

    // The workbook part and its sheets, then the shared strings and the styles it names.
    Result<void> load() {
        auto rootRels = archive.Relationships("");
        if (!rootRels) return Fail(rootRels.error());
        // Used when no root relationship has the officeDocument type; of several that have it, the
        // last one wins.
        std::string workbookPart = "xl/workbook.xml";
        for (auto& r : *rootRels)
            if (detail::typeIs(r.type, "/officeDocument")) workbookPart = r.target;

        auto wb = archive.ReadXml(workbookPart);
        if (!wb) return Fail(wb.error());
        // A read failure was caught above; an empty value inside a successful result means the
        // archive has no such part.
        if (!*wb) return Fail(ErrorKind::Invalid, "not a workbook: no " + workbookPart);

        auto rels = archive.Relationships(workbookPart);
        if (!rels) return Fail(rels.error());
        std::map<std::string, std::string, std::less<>> byId;
        // Both start as paths beside the workbook part and give way to a relationship of the
        // matching type.
        std::string sharedPart = detail::dirOf(workbookPart) + "sharedStrings.xml";
        std::string stylesPart = detail::dirOf(workbookPart) + "styles.xml";
        for (auto& r : *rels) {
            byId[r.id] = r.target;
            if (detail::typeIs(r.type, "/sharedStrings")) sharedPart = r.target;
            if (detail::typeIs(r.type, "/styles")) stylesPart = r.target;
        }

        auto workbookNode = child(**wb, "workbook");
        // A missing element or attribute reads as an empty string through pugixml's null handles,
        // which leaves the 1900 system in force.
        std::string_view d1904 = attr(child(workbookNode, "workbookPr"), "date1904").value();
        date1904 = d1904 == "1" || d1904 == "true";
        eachChild(child(workbookNode, "sheets"), "sheet", [&](pugi::xml_node s) {
            // Matched by local name, so r:id is found while sheetId is not. A sheet whose id has
            // no relationship stays listed with an empty part, and only reading it fails.
            auto it = byId.find(attr(s, "id").value());
            sheets.push_back({attr(s, "name").value(), it == byId.end() ? std::string() : it->second});
            names.push_back(sheets.back().name);
        });

        if (auto r = shared.Load(archive, sharedPart, limits); !r) return r;
        return formats.Load(archive, stylesPart);
    }

    Result<void> eachRow(std::string_view name, const RowVisitor& visit) {
        if (!archive.open()) return Fail(ErrorKind::Closed, "workbook is closed");
        const SheetEntry* sheet = nullptr;
        // The scan runs to the end, so the last of several sheets with one name is read.
        for (auto& s : sheets)
            if (s.name == name) sheet = &s;
        if (!sheet) return Fail(ErrorKind::NotFound, "no sheet named " + std::string(name));
        if (sheet->part.empty()) return Fail(ErrorKind::Invalid, "sheet " + sheet->name + " has no part");
        return detail::StreamSheet(archive, sheet->part, sheet->name, limits, {shared, formats, date1904}, visit);
    }

    Result<std::vector<Row>> rows(std::string_view name) {
        std::vector<Row> out;
        // Rows 2 and 5 give resize(2), leaving row 1 empty, then resize(5), leaving rows 3 and 4
        // empty. This relies on numbers that start at 1 and ascend: a lower number would cut off
        // rows already stored.
        auto r = eachRow(name, [&](std::uint64_t number, Row&& row) {
            out.resize(number);
            out[number - 1] = std::move(row);
        });
        if (!r) return Fail(r.error());
        return out;
    }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null in the source, which is why the public methods test it. These members
// are defined here because destroying a unique_ptr needs the complete Impl.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::Open(const std::string& path, const Limits& limits) {
    auto archive = detail::Archive::Open(path, limits);
    if (!archive) return Fail(archive.error());
    auto impl = std::make_unique<Impl>(limits, std::move(*archive));
    if (auto r = impl->load(); !r) return Fail(r.error());
    return Workbook(std::move(impl));
}

Result<Workbook> Workbook::OpenBuffer(std::string data, const Limits& limits) {
    auto archive = detail::Archive::OpenBuffer(std::move(data), limits);
    if (!archive) return Fail(archive.error());
    auto impl = std::make_unique<Impl>(limits, std::move(*archive));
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

// Impl outlives the archive's closing, so a second Close reports Closed.
Result<void> Workbook::Close() {
    if (!impl_ || !impl_->archive.open()) return Fail(ErrorKind::Closed, "workbook is closed");
    impl_->archive.Close();
    return {};
}

}  // namespace ranvex::platform::xlsx
