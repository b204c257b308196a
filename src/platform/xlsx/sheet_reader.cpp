#include "platform/xlsx/sheet_reader.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/xlsx/ooxml_text.h"
#include "platform/xlsx/xml_stream.h"

namespace ranvex::platform::xlsx::detail {

namespace {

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
Result<std::optional<std::string>> cellText(const RawCell& c, const CellSources& src) {
    std::string out;
    if (c.type == "inlineStr") {
        out = src.formats.Of(c.style).Text(c.inlineString ? unescapeOoxml(c.value) : c.value);
    } else if (!c.hasValue) {
        // a formula never calculated, or a styled empty cell
    } else if (c.type == "s") {
        auto idx = parseUnsigned(c.value);
        if (!idx || *idx >= src.shared.size())
            return Fail(ErrorKind::Invalid, "shared string index out of range: " + c.value);
        out = src.formats.Of(c.style).Text(src.shared[static_cast<std::size_t>(*idx)]);
    } else if (c.type == "b") {
        out = c.value == "1" ? "TRUE" : c.value == "0" ? "FALSE" : c.value;
    } else if (c.type == "str") {
        out = src.formats.Of(c.style).Text(unescapeOoxml(c.value));
    } else if (c.type == "e" || c.type == "d") {
        out = unescapeOoxml(c.value);
    } else {
        out = FormatNumber(c.value, src.formats.Of(c.style), src.date1904);
    }
    if (!c.formula && out.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(out));
}

// The walk of one worksheet part: <row> and <c> elements build the current row, which
// is held back until the next filled row shows it is complete.
class SheetReader : public XmlStream {
public:
    SheetReader(const std::string& sheet, const Limits& limits, const CellSources& cells, const RowVisitor& visit)
        : sheet_(sheet), limits_(limits), cells_(cells), visit_(visit) {}

    // Hands over the row still held back.
    void Flush();

private:
    void start(std::string_view local, const XML_Char** attrs) override;
    void end(std::string_view local) override;
    void text(std::string_view t) override;
    void startRow(const XML_Char** attrs);
    void startCell(const XML_Char** attrs);
    void endCell();
    void endRow();

    const std::string& sheet_;
    const Limits& limits_;
    const CellSources& cells_;
    const RowVisitor& visit_;
    std::vector<El> stack_;
    std::uint64_t slots_ = 0;  // cell places of all rows so far, padding included
    std::uint64_t prevRow_ = 0;
    std::uint64_t rowNum_ = 0;
    std::uint32_t prevCol_ = 0;
    std::uint32_t col_ = 0;
    Row row_;
    RawCell cell_;
    bool firstValue_ = true;       // only a cell's first <v> counts
    std::uint64_t pendingNum_ = 0;  // row number of pending_, 0 when none
    Row pending_;                   // the last filled row, not yet visited
};

void SheetReader::Flush() {
    if (pendingNum_ == 0) return;
    visit_(pendingNum_, std::move(pending_));
    pending_.clear();
    pendingNum_ = 0;
}

void SheetReader::start(std::string_view local, const XML_Char** attrs) {
    El el = elementOf(stack_.empty() ? El::Other : stack_.back(), stack_.empty(), local);
    stack_.push_back(el);
    if (el == El::Row) startRow(attrs);
    else if (el == El::C) startCell(attrs);
    else if (el == El::F) cell_.formula = true;
    else if (el == El::V && firstValue_) cell_.hasValue = true;
    else if (el == El::Is) cell_.inlineString = true;
}

void SheetReader::startRow(const XML_Char** attrs) {
    rowNum_ = prevRow_ + 1;
    if (const char* r = attrOf(attrs, "r")) {
        auto n = parseUnsigned(r);
        if (!n || *n == 0) return fail("bad row number " + std::string(r));
        rowNum_ = *n;
    }
    if (rowNum_ > limits_.max_rows) return fail("too many rows in sheet " + sheet_);
    prevRow_ = rowNum_;
    prevCol_ = 0;
    row_.clear();
}

void SheetReader::startCell(const XML_Char** attrs) {
    col_ = prevCol_ + 1;
    if (const char* ref = attrOf(attrs, "r")) {
        bool tooLarge = false;
        std::uint32_t n = columnOf(ref, limits_.max_columns, tooLarge);
        if (tooLarge) return fail("column out of range: " + std::string(ref));
        if (n) col_ = n;
    }
    if (col_ > limits_.max_columns) return fail("too many columns in sheet " + sheet_);
    prevCol_ = col_;
    cell_ = RawCell{};
    const char* t = attrOf(attrs, "t");
    const char* st = attrOf(attrs, "s");
    cell_.type = t ? t : "";
    cell_.style = st ? st : "";
    firstValue_ = true;
}

void SheetReader::end(std::string_view) {
    El el = stack_.back();
    stack_.pop_back();
    if (el == El::V) firstValue_ = false;
    else if (el == El::C) endCell();
    else if (el == El::Row) endRow();
}

void SheetReader::endCell() {
    auto text = cellText(cell_, cells_);
    if (!text) return fail(text.error().message);
    if (!*text) return;
    if (row_.size() < col_) {
        slots_ += col_ - row_.size();
        if (slots_ > limits_.max_cells) return fail("too many cells in sheet " + sheet_);
        row_.resize(col_);
    }
    row_[col_ - 1] = std::move(**text);
}

void SheetReader::endRow() {
    if (row_.empty()) return;
    if (pendingNum_ == rowNum_) {
        // The same row number twice: later cells win, place by place.
        if (pending_.size() < row_.size()) pending_.resize(row_.size());
        for (size_t i = 0; i < row_.size(); ++i)
            if (!row_[i].empty()) pending_[i] = std::move(row_[i]);
        return;
    }
    if (rowNum_ < pendingNum_) return fail("rows out of order in sheet " + sheet_);
    Flush();
    pendingNum_ = rowNum_;
    pending_ = std::move(row_);
    row_.clear();
}

void SheetReader::text(std::string_view t) {
    if (stack_.empty()) return;
    El el = stack_.back();
    if (el == El::V && firstValue_ && !cell_.inlineString) cell_.value.append(t);
    else if (el == El::T && cell_.inlineString) cell_.value.append(t);
}

}  // namespace

Result<void> StreamSheet(Archive& archive, const std::string& part, const std::string& sheet, const Limits& limits,
                         const CellSources& cells, const RowVisitor& visit) {
    SheetReader reader(sheet, limits, cells, visit);
    auto found = archive.StreamXml(part, reader);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(ErrorKind::Invalid, "missing sheet part " + part);
    reader.Flush();
    return {};
}

}  // namespace ranvex::platform::xlsx::detail
