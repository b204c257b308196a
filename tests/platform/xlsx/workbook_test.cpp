/*
 * Checks the workbook reader on files made in two ways: by real writer libraries, and zipped from
 * XML written by hand to reach layouts those writers may not produce. A test writes a file into
 * its temporary directory, opens it by path or from memory and compares sheet names, row texts or
 * error kinds. The hand-written parts form one valid workbook, and the failure and streaming tests
 * swap out a single part of it. Opening reads what concerns the whole workbook, while faults
 * inside a sheet appear when its rows are read.
 */
#include "platform/xlsx/workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/xlsx/test_workbook.h"

namespace ranvex::platform::xlsx {
namespace {

namespace tx = ranvex::testing::xlsx;
using tx::Bool;
using tx::Num;

// Binary mode keeps the zip bytes unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// gtest builds a new fixture object for each test, so the directory is set up per test. TearDown
// runs after a failed ASSERT too, when the workbooks local to the test are already destroyed.
class WorkbookTest : public ::testing::Test {
protected:
    std::filesystem::path dir = tx::TempDir("xlsx");
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) { return (dir / name).string(); }
};

// Values and layouts as two independent writers store them.
TEST_F(WorkbookTest, WritersValuesAndSparseRows) {
    // The values are picked for their rendering. Halves round away from zero (-2.5 gives "-3", 2.5
    // gives "3"), 0.1 + 0.2 has to lose its binary tail and show "0.3", and -0.0 shows no sign.
    const tx::Book book = {
        {"数据",
         {
             {"名称", Num(9600.0), Num(0.5), Num(-2.5, "0"), Num(2.5, "0"), Num(1234567.891, "0.00"),
              Num(1234567.4, "#,##0"), Num(-1234567.891, "#,##0.00"), Num(12.0, "@"), Num(45000.25, "yyyy-mm-dd"),
              Bool(true), Bool(false)},
             {},
             {"", "", "c"},
             {Num(1e20), Num(0.1 + 0.2), Num(-0.0), Num(123456789012.0), Num(1.0 / 3)},
             {},  // absent rows after the last filled one are no rows
         }},
        {"Other", {{"x"}}},
    };
    // Blank cells before a filled one are kept, so "c" stays in the third column. The empty row
    // between filled ones is kept as well, which leaves the index of a row equal to its number
    // minus one.
    const std::vector<Row> want = {
        {"名称", "9600", "0.5", "-3", "3", "1234567.89", "1,234,567", "-1,234,567.89", "12", "2023-03-15", "TRUE",
         "FALSE"},
        {},
        {"", "", "c"},
        {"1E+20", "0.3", "0", "1.23457E+11", "0.333333333"},
    };
    for (auto writer : {tx::Writer::Xlsxwriter, tx::Writer::Openpyxl}) {
        SCOPED_TRACE(tx::WriterName(writer));
        std::string file = path(std::string(tx::WriterName(writer)) + ".xlsx");
        tx::WriteBook(writer, file, book);
        auto wb = Workbook::Open(file);
        ASSERT_TRUE(wb) << wb.error().message;
        EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"数据", "Other"}));
        auto rows = wb->Rows("数据");
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(*rows, want);
        EXPECT_EQ(wb->Rows("Other").value(), (std::vector<Row>{{"x"}}));
        // The same bytes read from memory give the same rows.
        auto mem = Workbook::OpenBuffer(slurp(file));
        ASSERT_TRUE(mem) << mem.error().message;
        EXPECT_EQ(mem->Rows("数据").value(), want);
        EXPECT_TRUE(wb->Close());
        // After Close the sheet has to answer with an error, even though its rows were read
        // before. This comes last in the loop because the workbook is of no use afterwards.
        EXPECT_EQ(wb->Rows("数据").error().kind, ErrorKind::Closed);
    }
}

TEST_F(WorkbookTest, FormulaWithoutCachedValueIsEmptyButFilled) {
    std::string file = path("formula.xlsx");
    tx::WriteBook(tx::Writer::Openpyxl, file, {{"S", {{"a", "", tx::Formula("1+1")}}}});
    auto wb = Workbook::Open(file);
    ASSERT_TRUE(wb) << wb.error().message;
    // Trailing blanks are normally cut from a row, but a cell holding a formula counts as filled.
    // The row therefore keeps a third, empty text.
    EXPECT_EQ(wb->Rows("S").value(), (std::vector<Row>{{"a", "", ""}}));
}

// The leading slash makes the target count from the root of the package instead of from the folder
// of the relationships' source.
const char* kRootRels = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/>
</Relationships>)";

// Prefixed elements, absolute and "../" targets, parts under other names.
const char* kWorkbook = R"(<?xml version="1.0" encoding="UTF-8"?>
<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<x:sheets><x:sheet name="First" sheetId="1" r:id="rId1"/><x:sheet name="Second" sheetId="2" r:id="rId2"/></x:sheets>
</x:workbook>)";

// Targets without a leading slash count from xl/, the folder of the workbook part.
// "../xl/sheets/./two.xml" therefore resolves to xl/sheets/two.xml, and "strings.xml" to
// xl/strings.xml. The names of the strings and styles parts are unusual, so they can be found only
// through the relationship type. The external link names no part of the package.
const char* kWorkbookRels = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/one.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="../xl/sheets/./two.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/>
<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="look.xml"/>
<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="http://example.invalid/" TargetMode="External"/>
</Relationships>)";

// Cells refer to these entries by position, starting at 0. Entry 0 mixes plain text with CDATA,
// and entry 1 joins its runs and drops the phonetic text. In entry 3 _x000D_ becomes a carriage
// return, while _x005F_ stands for a bare underscore, so the rest reads "_x0041_" and is not
// decoded again to "A". In entry 5 the declared entity stays as written, but &amp; is resolved.
const char* kStrings = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE sst [<!ENTITY boom "boomboomboomboomboomboomboomboom">]>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="6" uniqueCount="6">
<si><t>pl<![CDATA[a<i]]>n</t></si>
<si><r><t xml:space="preserve">Rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh sb="0" eb="1"><t>PHONETIC</t></rPh><phoneticPr fontId="1"/></si>
<si><t xml:space="preserve">  </t></si>
<si><t>a_x000D_b_x005F_x0041_</t></si>
<si><t></t></si>
<si><t>&boom;&amp;</t></si>
</sst>)";

// The s attribute of a cell is a position in cellXfs, not a format number. s="1" leads to 164 and
// "0.00", so 3.14159 shows "3.14"; s="2" leads to 165 and a date; s="3" uses built-in format 3,
// which needs no numFmt entry.
const char* kStyles = R"(<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="2"><numFmt numFmtId="164" formatCode="0.00"/><numFmt numFmtId="165" formatCode="yyyy\-mm\-dd"/></numFmts>
<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="3"/></cellXfs>
</styleSheet>)";

// Positions may be left out: cells of row 3 without r fill the columns from A on, and the row
// without r follows row 3 as row 4. There B4 stands before A4, so cells are placed by reference
// and not by order. Row 2 is absent, and rows 5 and 6 hold only empty texts or a bare style.
const char* kSheetOne = R"(<?xml version="1.0" encoding="UTF-8"?>
<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>
<x:row r="1">
 <x:c r="A1" t="s"><x:v>0</x:v></x:c>
 <x:c r="B1" t="s"><x:v>1</x:v></x:c>
 <x:c r="C1" t="inlineStr"><x:is><x:r><x:t>in</x:t></x:r><x:r><x:t>line</x:t></x:r><x:rPh><x:t>ph</x:t></x:rPh></x:is></x:c>
 <x:c r="D1" t="str"><x:f>"ca"&amp;"lc"</x:f><x:v>calc</x:v></x:c>
 <x:c r="E1" t="e"><x:v>#DIV/0!</x:v></x:c>
 <x:c r="F1" t="b"><x:v>1</x:v></x:c>
 <x:c r="G1"><x:f>A9*2</x:f></x:c>
</x:row>
<x:row r="3">
 <x:c><x:v>9600.0</x:v></x:c>
 <x:c s="1"><x:v>3.14159</x:v></x:c>
 <x:c s="2"><x:v>45000</x:v></x:c>
 <x:c s="3"><x:v>1234567</x:v></x:c>
 <x:c r="H3" s="1"/>
</x:row>
<x:row>
 <x:c r="B4" t="s"><x:v>2</x:v></x:c>
 <x:c r="A4" t="s"><x:v>3</x:v></x:c>
 <x:c r="C4" t="s"><x:v>5</x:v></x:c>
</x:row>
<x:row r="5"><x:c r="A5" t="s"><x:v>4</x:v></x:c><x:c r="B5" t="inlineStr"><x:is><x:t></x:t></x:is></x:c></x:row>
<x:row r="6"><x:c r="C6" s="1"/></x:row>
</x:sheetData></x:worksheet>)";

const char* kSheetTwo = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)";

// Returns a new list on each call, so a test can change a part without affecting the others. The
// names have to agree with the targets in the relationships above.
std::vector<std::pair<std::string, std::string>> handParts() {
    return {{"_rels/.rels", kRootRels},       {"xl/workbook.xml", kWorkbook},  {"xl/_rels/workbook.xml.rels", kWorkbookRels},
            {"xl/strings.xml", kStrings},     {"xl/look.xml", kStyles},        {"xl/worksheets/one.xml", kSheetOne},
            {"xl/sheets/two.xml", kSheetTwo}};
}

TEST_F(WorkbookTest, HandWrittenPartsResolveAndRender) {
    std::string file = path("hand.xlsx");
    tx::WriteZip(file, handParts());
    auto wb = Workbook::Open(file);
    ASSERT_TRUE(wb) << wb.error().message;
    EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"First", "Second"}));
    auto rows = wb->Rows("First");
    ASSERT_TRUE(rows) << rows.error().message;
    // A row ends at its last filled cell. G1 has a formula without a value and still counts,
    // giving the empty seventh text, whereas H3 has only a style and adds nothing. The empty
    // second row stands for the missing row 2, and rows 5 and 6 leave no trace.
    const std::vector<Row> want = {
        {"pla<in", "Rich text", "inline", "calc", "#DIV/0!", "TRUE", ""},
        {},
        {"9600", "3.14", "2023-03-15", "1,234,567"},
        {"a\rb_x0041_", "  ", "&boom;&"},
    };
    EXPECT_EQ(*rows, want);
    auto two = wb->Rows("Second");
    ASSERT_TRUE(two) << two.error().message;
    // A sheet without rows is a success with an empty result, not an error.
    EXPECT_TRUE(two->empty());
}

TEST_F(WorkbookTest, Failures) {
    // Swaps the content of one part and leaves the rest valid, so the failure comes from that part
    // alone. The name has to match an entry of handParts exactly, or nothing is changed.
    auto parts = [](std::string name, std::string content) {
        auto p = handParts();
        for (auto& [n, c] : p)
            if (n == name) c = std::move(content);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> parts;  // empty: the raw bytes below
        std::string raw;
        Limits limits;
        // Tells where the fault has to show: true when Open itself refuses the file, false when
        // Open succeeds and reading the sheet fails.
        bool failsOnOpen;
        ErrorKind kind;
    };
    auto sheetWith = [](std::string rows) {
        return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
               "</sheetData></worksheet>";
    };
    // 200 bytes is less than the relationship and workbook parts take, so the cap is already hit
    // while opening.
    Limits tinyPart;
    tinyPart.max_part_bytes = 200;
    // K is the 11th column, so a single value in K1 makes a row 11 cells wide and exceeds the cap
    // of 10. The blanks to its left count too.
    Limits fewCells;
    fewCells.max_cells = 10;
    // The limits are tried one step beyond the edge: a sheet has 1048576 rows, so 1048577 is
    // refused, and XFE follows the last column XFD. The sheet of blanks is well-formed XML and
    // would otherwise read as empty, so only its size can get it refused, here under the default
    // limits.
    const Case cases[] = {
        {"not a zip", {}, "name,code\nmodbus,1\n", {}, true, ErrorKind::Invalid},
        {"empty file", {}, "", {}, true, ErrorKind::Invalid},
        {"zip without workbook", {{"hello.txt", "hi"}}, "", {}, true, ErrorKind::Invalid},
        {"malformed workbook xml", parts("xl/workbook.xml", "<workbook><sheets>"), "", {}, true, ErrorKind::Invalid},
        {"part above the size cap", handParts(), "", tinyPart, true, ErrorKind::Invalid},
        {"shared string index out of range",
         parts("xl/worksheets/one.xml", sheetWith(R"(<row r="1"><c r="A1" t="s"><v>99</v></c></row>)")), "", {}, false,
         ErrorKind::Invalid},
        {"row number beyond the sheet", parts("xl/worksheets/one.xml", sheetWith(R"(<row r="1048577"><c><v>1</v></c></row>)")),
         "", {}, false, ErrorKind::Invalid},
        {"column beyond XFD", parts("xl/worksheets/one.xml", sheetWith(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)")), "",
         {}, false, ErrorKind::Invalid},
        {"cells above the cap", parts("xl/worksheets/one.xml", sheetWith(R"(<row r="1"><c r="K1"><v>1</v></c></row>)")), "",
         fewCells, false, ErrorKind::Invalid},
        {"bad row number", parts("xl/worksheets/one.xml", sheetWith(R"(<row r="x"><c><v>1</v></c></row>)")), "", {}, false,
         ErrorKind::Invalid},
        {"filled rows out of order",
         parts("xl/worksheets/one.xml", sheetWith(R"(<row r="5"><c><v>1</v></c></row><row r="4"><c><v>1</v></c></row>)")),
         "", {}, false, ErrorKind::Invalid},
        {"malformed sheet xml", parts("xl/worksheets/one.xml", sheetWith(R"(<row r="1"><c><v>1</v></row>)")), "", {},
         false, ErrorKind::Invalid},
        // 32 MiB of blanks deflate to a few dozen KiB.
        {"zip bomb", parts("xl/worksheets/one.xml", sheetWith(std::string(32u << 20, ' '))), "", {}, false,
         ErrorKind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("bad.xlsx");
        // The cases share one file name, so the old file goes first and no case can read the bytes
        // of the one before.
        std::filesystem::remove(file);
        if (c.parts.empty()) {
            // The temporary stream is closed at the end of this statement, so the bytes are on
            // file before Open reads them. With empty raw bytes it still creates a file, which
            // makes "empty file" differ from a missing one.
            std::ofstream(file, std::ios::binary) << c.raw;
        } else {
            tx::WriteZip(file, c.parts);
        }
        auto wb = Workbook::Open(file, c.limits);
        if (c.failsOnOpen) {
            ASSERT_FALSE(wb);
            EXPECT_EQ(wb.error().kind, c.kind) << wb.error().message;
            // Reading from memory has to refuse the same bytes with the same kind of error as
            // reading by path.
            auto mem = Workbook::OpenBuffer(slurp(file), c.limits);
            ASSERT_FALSE(mem);
            EXPECT_EQ(mem.error().kind, c.kind) << mem.error().message;
            // Without an open workbook there is no sheet to read, so the checks below do not
            // apply.
            continue;
        }
        ASSERT_TRUE(wb) << wb.error().message;
        auto rows = wb->Rows("First");
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().kind, c.kind) << rows.error().message;
        // One bad sheet spoils nothing else.
        EXPECT_TRUE(wb->Rows("Second"));
    }
}

// Rows are streamed as they are read: a sheet claiming a row far down costs no more than
// its filled rows, and every filled row comes with its number.
TEST_F(WorkbookTest, RowsStreamWithTheirNumbers) {
    auto p = handParts();
    for (auto& [n, c] : p)
        if (n == "xl/worksheets/one.xml")
            c = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                R"(<row r="1"><c t="inlineStr"><is><t>h</t></is></c></row><row r="2"/>)"
                R"(<row r="1000000"><c r="B1000000"><v>7</v></c></row><row r="1000000"><c r="A1000000"><v>6</v></c></row>)"
                R"(</sheetData></worksheet>)";
    std::string file = path("far.xlsx");
    tx::WriteZip(file, p);
    auto wb = Workbook::Open(file);
    ASSERT_TRUE(wb) << wb.error().message;
    std::vector<std::pair<std::uint64_t, Row>> seen;
    // The row is handed over as an rvalue, so the callback can move it into the list without
    // copying the texts.
    auto r = wb->EachRow("First", [&](std::uint64_t n, Row&& row) { seen.emplace_back(n, std::move(row)); });
    ASSERT_TRUE(r) << r.error().message;
    // The empty row 2 is not reported. The two elements numbered 1000000 are merged into one row,
    // and A goes before B although it was stored later, giving {"6", "7"}. A repeated number is
    // accepted here, while the failure table has a falling one refused.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, Row>>{{1, {"h"}}, {1000000, {"6", "7"}}}));
}

TEST_F(WorkbookTest, MissingFileAndSheet) {
    auto missing = Workbook::Open(path("nowhere.xlsx"));
    ASSERT_FALSE(missing);
    // A missing file has a kind of its own, apart from the Invalid that a file with unreadable
    // content gives.
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    std::string file = path("hand.xlsx");
    tx::WriteZip(file, handParts());
    auto wb = Workbook::Open(file);
    ASSERT_TRUE(wb) << wb.error().message;
    // The sheet is called "First". A name differing only in case is reported as NotFound, the same
    // kind as a missing file, although the workbook itself opened.
    auto rows = wb->Rows("first");  // names match exactly
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace ranvex::platform::xlsx
