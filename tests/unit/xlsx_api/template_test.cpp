/*
 * Tests the spreadsheet template. A built-in package or a supplied zip is read into a workbook
 * model, and each table column is mapped to a style and a width. Saving streams rows from a
 * RowChan into sheet1 while the rest of the package is copied or regenerated. saveStream shows the
 * order this needs: PrepareStreamTable with the channel, then a producer thread that sends and
 * closes, then Save as the reader, then ReceiverGone so that a blocked producer can be joined. The
 * remaining helpers build and unpack zips in memory so tests can compare entries byte for byte.
 */
#include <gtest/gtest.h>

#include <thread>

#include "xlsx_api/template.h"

namespace pelk::xlsx_api {
namespace {

// Builds a zip in memory from name/content pairs; each write and the final close are checked as
// test expectations.
std::shared_ptr<common::BufferedReaderAt> zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  auto buf = std::make_shared<common::BufferedReaderAt>();
  common::ZipWriter w(*buf);
  for (const auto& [name, text] : files) EXPECT_TRUE((*w.Create(name))->Write(text));
  EXPECT_TRUE(w.Close());
  return buf;
}

// Writes the built-in template into a buffer and reads it back. The last ReadTemplate field is
// true here and false for the zips built by zipOf.
std::unique_ptr<Template> builtIn() {
  auto buf = std::make_shared<common::BufferedReaderAt>();
  EXPECT_TRUE(CreateTableTemplate(*buf));
  auto t = ReadTemplate({"id", static_cast<int64_t>(buf->Len()), buf, true});
  EXPECT_TRUE(t);
  return std::move(*t);
}

// The entries of a saved package, name to content, in archive order.
std::vector<std::pair<std::string, std::string>> entries(const std::string& zip) {
  common::StringReaderAt src(zip);
  auto r = common::ZipReader::Open(src, static_cast<int64_t>(zip.size()));
  EXPECT_TRUE(r);
  std::vector<std::pair<std::string, std::string>> out;
  // A zip that fails to open records a failed expectation and yields no entries, so callers simply
  // find nothing.
  if (!r) return out;
  for (const auto& e : r->Entries()) out.emplace_back(e.name, *r->ReadAll(e));
  return out;
}

Column col(std::string header, std::optional<std::string> align, std::optional<std::string> type,
           std::optional<double> width = std::nullopt) {
  // Width is optional; the cases below show how a missing width is derived from the header.
  return Column{std::move(header), std::move(align), std::move(type), width};
}

// Saves a stream table with `cols`, feeding `rows` from another thread.
Result<std::string> saveStream(std::vector<Column> cols, std::vector<List> rows, bool numbersAsText = false) {
  // A fresh built-in template on each call, so saves never share state.
  auto t = builtIn();
  StreamConfig cfg;
  cfg.Columns = std::move(cols);
  cfg.RowChan = std::make_shared<RowChan>();
  cfg.TableName = "DataTable_1";
  cfg.NumbersInTextColumns = numbersAsText;
  // The channel pointer is copied out first because cfg is moved into the template.
  auto chan = cfg.RowChan;
  t->PrepareStreamTable(std::move(cfg));
  // The producer stops early once Send refuses, which happens after the receiver has gone.
  std::thread producer([&] {
    for (auto& r : rows) {
      if (!chan->Send(r)) break;
    }
    chan->Close();
  });
  common::StringOutput out;
  // Save reads rows from the channel into the sheet until the producer closes it.
  Status s = t->Save(out);
  // Marks the reader as gone so that a producer still blocked in Send returns, for example after
  // Save failed early, and the join below cannot hang.
  chan->ReceiverGone();
  producer.join();
  // The producer has already been joined in both outcomes, which matters because it captures rows
  // and chan by reference.
  if (!s) return Fail(s.error());
  return out.str();
}

// Returns the first worksheet's XML, or an empty string if the package has no such entry.
std::string sheetOf(const std::string& zip) {
  for (auto& [name, text] : entries(zip)) {
    if (name == "xl/worksheets/sheet1.xml") return text;
  }
  return "";
}

TEST(Template, BuiltInPackageReadsBack) {
  // Reading a template prints a timing line to stdout; it is captured to keep test output clean
  // and checked here.
  testing::internal::CaptureStdout();
  auto t = builtIn();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("time init rows: ", 0), 0u) << printed;
  ASSERT_EQ(t->Wb.sheets.size(), 1u);
  const Sheet& s = *t->Wb.sheets[0];
  EXPECT_EQ(s.Name, "sheet1.xml");
  EXPECT_EQ(s.Id, 1);
  EXPECT_EQ(s.SheetId, "1");
  EXPECT_EQ(s.RId, "rId1");
  ASSERT_EQ(s.SheetRels.RelsMap.size(), 1u);
  EXPECT_EQ(s.SheetRels.RelsMap.begin()->first, "rId1");
  EXPECT_TRUE(s.rows.empty());
  // An empty sheet reports the dimension A1:A1.
  EXPECT_EQ(s.dimension.Ref, "A1:A1");
  EXPECT_EQ(t->Wb.sharedStrings->Count(), 0);
  EXPECT_EQ(t->sheetsStylesMap.size(), 1u);
  EXPECT_EQ(t->files.size(), 10u);
  // The byte sizes pin the built-in content exactly, so any edit to it must update them.
  EXPECT_EQ(t->readFile("[Content_Types].xml")->size(), 1507u);
  EXPECT_EQ(fullStylesheet().size(), 10671u);
}

TEST(Template, ReadingGeneralPackages) {
  const std::string wb = "<workbook><sheets><sheet sheetId=\"1\" id=\"rId1\"/></sheets></workbook>";
  auto missing = zipOf({{"xl/worksheets/sheet1.xml", "<worksheet/>"}});
  auto r = ReadTemplate({"x", static_cast<int64_t>(missing->Len()), missing, false});
  ASSERT_FALSE(r);
  // Without xl/workbook.xml, reading fails with exactly this text.
  EXPECT_EQ(r.error().Text(), "mandatory [ xl/workbook.xml ] not found");

  auto gap = zipOf({{"xl/workbook.xml", wb},
                    {"xl/worksheets/sheet3.xml", "<worksheet/>"},
                    {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"2\"><c r=\"B2\"><f>1+1</f></c>"
                                                 "<c r=\"D2\"/></row><row r=\"5\"><c r=\"C5\"/></row></sheetData>"
                                                 "</worksheet>"},
                    {"xl/_rels/workbook.xml.rels",
                     "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"}});
  testing::internal::CaptureStdout();
  // The timing line is captured and discarded.
  auto t = ReadTemplate({"x", static_cast<int64_t>(gap->Len()), gap, false});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(t);
  ASSERT_EQ((*t)->Wb.sheets.size(), 1u);  // sheet3 is passed over: numbering has a gap
  const Sheet& s = *(*t)->Wb.sheets[0];
  EXPECT_EQ(s.Name, "sheet1.xml");
  EXPECT_EQ(s.SheetId, "1");
  EXPECT_TRUE(s.hasFormulas);
  EXPECT_EQ(s.rows.size(), 2u);
  // The dimension is the bounding box of the cells seen: B2, D2 and C5 span columns B to D and
  // rows 2 to 5, giving B2:D5.
  EXPECT_EQ(s.dimension.Ref, "B2:D5");
  // No shared-strings part: one is planned, with the next relationship number.
  EXPECT_EQ((*t)->files.count("xl/sharedStrings.xml"), 1u);
  common::StringOutput out;
  testing::internal::CaptureStdout();
  ASSERT_TRUE((*t)->Save(out));
  testing::internal::GetCapturedStdout();
  // The saved relationships gain rId2 for the new shared-strings part, one past the only existing
  // rId1.
  for (auto& [name, text] : entries(out.str())) {
    if (name == "xl/_rels/workbook.xml.rels") {
      EXPECT_NE(text.find("<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                          "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"),
                std::string::npos)
          << text;
    }
  }
}

// A missing width is the header length in characters plus 3: "id" gives 5 and "created" 10, and a
// four-character header of eight bytes gives 7. A width of 0 is treated as unset, while 12.5 is
// kept. Alignment and kind choose the style, matched without regard to case. An unknown alignment
// or kind gives style 0 and no entry in the style map, whose keys are 1-based column numbers.
TEST(Template, ColumnStylesAndWidths) {
  struct Case {
    const char* name;
    std::vector<Column> cols;
    std::string colsXml;
    std::vector<int> styles;
    std::map<int64_t, std::pair<std::string, std::string>> styleMap;
    std::string tableRef;
  } cases[] = {
      {"export kinds",
       {col("id", "r", "num"), col("name", "l", "string"), col("created", "c", "datetime")},
       "<cols><col min=\"1\" max=\"1\" style=\"6\" width=\"5.000000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"2\" max=\"2\" style=\"1\" width=\"7.000000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"3\" max=\"3\" style=\"14\" width=\"10.000000\" bestFit=\"1\" customWidth=\"1\"/></cols>",
       {6, 1, 14},
       {{1, {"6", ""}}, {2, {"1", "s"}}, {3, {"14", ""}}},
       "A1:C1048576"},
      {"unknown align or kind, case-blind match, widths",
       {col("x", "X", "num"), col("y", "l", "money"), col("\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3", "R", "NUM"),
        col("w", std::nullopt, std::nullopt, 12.5), col("zz", "c", "num", 0)},
       "<cols><col min=\"1\" max=\"1\" style=\"0\" width=\"4.000000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"2\" max=\"2\" style=\"0\" width=\"4.000000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"3\" max=\"3\" style=\"6\" width=\"7.000000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"4\" max=\"4\" style=\"1\" width=\"12.500000\" bestFit=\"1\" customWidth=\"1\"/>"
       "<col min=\"5\" max=\"5\" style=\"5\" width=\"5.000000\" bestFit=\"1\" customWidth=\"1\"/></cols>",
       {0, 0, 6, 1, 5},
       {{3, {"6", ""}}, {4, {"1", "s"}}, {5, {"5", "n"}}},
       "A1:E1048576"},
      {"no columns", {}, "<cols></cols>", {}, {}, "A1:1048576"},
  };
  for (auto& c : cases) {
    auto t = builtIn();
    StreamConfig cfg;
    cfg.Columns = c.cols;
    // cfg is copied rather than moved, so the case's columns stay available for building the
    // headers below.
    t->PrepareStreamTable(cfg);
    std::string xml;
    // genTable writes the <cols> element for sheet index 0.
    ASSERT_EQ(t->genTable(xml, 0), true) << c.name;
    EXPECT_EQ(xml, c.colsXml) << c.name;
    EXPECT_EQ(*t->columnsAlignAndType(0), c.styles) << c.name;
    std::map<int64_t, std::pair<std::string, std::string>> got;
    for (auto& [k, v] : *t->sheetsStylesMap[0]) got[k] = {v.Style, v.Type};
    EXPECT_EQ(got, c.styleMap) << c.name;
    std::vector<std::string> headers;
    for (auto& k : c.cols) headers.push_back(k.Header);
    // The table end is the last column's letters plus the sheet's last row. With no columns the
    // letters are empty, which leaves the ref with no letter after the colon.
    std::string table = CreateTable(1, headers, ColumnLetters(static_cast<int64_t>(headers.size())) + "1048576");
    EXPECT_NE(table.find("ref=\"" + c.tableRef + "\""), std::string::npos) << table;
  }
  auto t = builtIn();
  // Before PrepareStreamTable there is no style map, so asking for sheet 0's styles fails with
  // this text.
  EXPECT_EQ(t->columnsAlignAndType(0).error().Text(), "sheetsStylesMap is empty or something wrong");
}

TEST(Template, TablePartText) {
  // Header names are XML-escaped in the table part, and the ref is A1: followed by the given end.
  EXPECT_EQ(CreateTable(1, {"a&b", "<\"'>"}, "B1048576"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<table "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" id=\"1\" name=\"Table1\" "
            "displayName=\"Table1\" ref=\"A1:B1048576\" totalsRowShown=\"0\">\n<tableColumns count=\"2\">"
            "<tableColumn id=\"1\" name=\"a&amp;b\"/><tableColumn id=\"2\" name=\"&lt;&quot;&apos;&gt;\"/>"
            "</tableColumns>\n<tableStyleInfo name=\"TableStyleLight11\" showFirstColumn=\"0\" showLastColumn=\"0\" "
            "showRowStripes=\"0\" showColumnStripes=\"0\"/>\n</table>");
  // With no headers and an empty end, the ref falls back to A1:A1 and a single unnamed column is
  // written.
  EXPECT_NE(CreateTable(2, {}, "").find("displayName=\"Table2\" ref=\"A1:A1\" totalsRowShown=\"0\">\n"
                                        "<tableColumns count=\"1\"><tableColumn id=\"1\" name=\"\"/></tableColumns>"),
            std::string::npos);
}

TEST(Template, ColumnLettersAndNumbers) {
  struct {
    int64_t n;
    const char* letters;
  } cases[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {16385, "XFE"}};
  // The letters count from 1 with no zero digit: 26 is Z, 27 is AA, 702 is ZZ and 703 is AAA.
  // Counts past 16384 (XFD) still convert, so 16385 gives XFE.
  for (auto& c : cases) EXPECT_EQ(ColumnLetters(c.n), c.letters) << c.n;
  // The row number is the digits after the letters; having no digits, or anything after the
  // digits, gives 0.
  EXPECT_EQ(RowNumberFromColumnName("B12"), 12);
  EXPECT_EQ(RowNumberFromColumnName("B"), 0);
  EXPECT_EQ(RowNumberFromColumnName("B1x"), 0);
  EXPECT_EQ(parseInt(""), 0);
  EXPECT_EQ(parseInt("-12"), -12);
  // parseInt gives 0 for empty text and for this 11-digit value, while negative numbers parse.
  EXPECT_EQ(parseInt("99999999999"), 0);
}

// The rows cover the value kinds a row can carry: doubles, text holding control characters and
// '<', nulls, an empty row, and a row shorter than the header.
TEST(Package, StreamedSheetBytes) {
  auto zip = saveStream({col("id", "r", "num"), col("name", "l", "string"), col("day", "c", "date")},
                        {{42.0, "abc", 45000.75}, {nullptr, std::string("a\nb\x01<"), nullptr}, {}, {1e21, "x"}});
  ASSERT_TRUE(zip) << zip.error().Text();
  // The header row comes first, with each column's style. Doubles go out as t="n", and 1e21 is
  // written in full digits. Null cells become empty styled cells, and so does every column of an
  // empty row, while a two-cell row writes only its own two cells. The dimension stays A1:A1 even
  // after the rows are streamed.
  EXPECT_EQ(sheetOf(*zip),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">&#xA;"
            "<sheetPr filterMode=\"false\"><pageSetUpPr fitToPage=\"false\"></pageSetUpPr></sheetPr>"
            "<dimension ref=\"A1:A1\"></dimension><sheetViews><sheetView windowProtection=\"false\" "
            "showFormulas=\"false\" showGridLines=\"true\" showRowColHeaders=\"true\" showZeros=\"true\" "
            "rightToLeft=\"false\" tabSelected=\"true\" showOutlineSymbols=\"true\" defaultGridColor=\"true\" "
            "view=\"normal\" topLeftCell=\"A1\" colorId=\"64\" zoomScale=\"100\" zoomScaleNormal=\"100\" "
            "zoomScalePageLayoutView=\"100\" workbookViewId=\"0\"><selection pane=\"topLeft\" activeCell=\"A1\" "
            "activeCellId=\"0\" sqref=\"A1\"></selection></sheetView></sheetViews><sheetFormatPr "
            "defaultRowHeight=\"12.85\"></sheetFormatPr>"
            "<cols><col min=\"1\" max=\"1\" style=\"6\" width=\"5.000000\" bestFit=\"1\" customWidth=\"1\"/>"
            "<col min=\"2\" max=\"2\" style=\"1\" width=\"7.000000\" bestFit=\"1\" customWidth=\"1\"/>"
            "<col min=\"3\" max=\"3\" style=\"8\" width=\"6.000000\" bestFit=\"1\" customWidth=\"1\"/></cols>"
            "<sheetData>"
            "<row r=\"1\"><c r=\"A1\" s=\"6\" t=\"inlineStr\"><is><t>id</t></is></c>"
            "<c r=\"B1\" s=\"1\" t=\"inlineStr\"><is><t>name</t></is></c>"
            "<c r=\"C1\" s=\"8\" t=\"inlineStr\"><is><t>day</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\" s=\"6\" t=\"n\"><v>42</v></c>"
            "<c r=\"B2\" s=\"1\" t=\"inlineStr\"><is><t>abc</t></is></c>"
            "<c r=\"C2\" s=\"8\" t=\"n\"><v>45000.75</v></c></row>"
            "<row r=\"3\"><c r=\"A3\" s=\"6\"></c>"
            "<c r=\"B3\" s=\"1\" t=\"inlineStr\"><is><t>a&#xA;b\xEF\xBF\xBD&lt;</t></is></c>"
            "<c r=\"C3\" s=\"8\"></c></row>"
            "<row r=\"4\"><c r=\"A4\" s=\"6\"></c><c r=\"B4\" s=\"1\"></c><c r=\"C4\" s=\"8\"></c></row>"
            "<row r=\"5\"><c r=\"A5\" s=\"6\" t=\"n\"><v>1000000000000000000000</v></c>"
            "<c r=\"B5\" s=\"1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
            "</sheetData><tableParts count=\"1\" xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<tablePart xmlns:relationships=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "relationships:id=\"rId1\" xmlns:_xmlns=\"xmlns\" "
            "_xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"></tablePart>"
            "</tableParts></worksheet>");
}

TEST(Package, EntriesInOrder) {
  // With no rows, the sheet holds only the header row.
  auto zip = saveStream({col("a", "l", "string")}, {});
  ASSERT_TRUE(zip);
  auto es = entries(*zip);
  std::vector<std::string> names;
  for (auto& [n, t] : es) names.push_back(n);
  // There are twelve entries: the first ten in a fixed order, the last two in an order the test
  // does not fix.
  ASSERT_EQ(names.size(), 12u);
  std::vector<std::string> head(names.begin(), names.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/app.xml",
                                            "docProps/core.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                            "xl/workbook.xml", "xl/worksheets/sheet1.xml",
                                            "xl/worksheets/_rels/sheet1.xml.rels", "xl/sharedStrings.xml"}));
  std::set<std::string> tail(names.begin() + 10, names.end());
  EXPECT_EQ(tail, (std::set<std::string>{"docProps/custom.xml", "xl/tables/table1.xml"}));
  std::map<std::string, std::string> m(es.begin(), es.end());
  // docProps/custom.xml is present but empty.
  EXPECT_EQ(m["docProps/custom.xml"], "");
  EXPECT_EQ(m["xl/styles.xml"], fullStylesheet());
  EXPECT_EQ(m["xl/sharedStrings.xml"],
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"0\" uniqueCount=\"0\">"
            "</sst>");
  EXPECT_EQ(m["xl/worksheets/_rels/sheet1.xml.rels"],
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" "
            "Target=\"../tables/table1.xml\"></Relationship></Relationships>");
  // With a single column, the table spans A1:A1048576.
  EXPECT_NE(m["xl/tables/table1.xml"].find("ref=\"A1:A1048576\""), std::string::npos);
  EXPECT_NE(sheetOf(*zip).find("<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                               "</row></sheetData>"),
            std::string::npos);
}

// Errors name the cell and both formats, and row index 1 in the messages is the first data row
// (sheet row 2). With NumbersInTextColumns, a double in a string column is saved as a number. A
// string in a number column is accepted as text. int64 values and maps without a known type fail.
TEST(Package, RowErrors) {
  struct Case {
    const char* name;
    List row;
    bool numbersAsText;
    std::string err;  // empty: saved
  } cases[] = {
      {"double in a string column", {1.0, 2.5}, false,
       "error cell data format for [B2] cell, need [string] got [float64]"},
      {"double in a string column, export mode", {1.0, 2.5}, true, ""},
      {"string in a number column is text", {"n/a", "x"}, false, ""},
      {"integer value", {int64_t{1}}, false, "add rows: unsupported value type int64 at row index = 1 and cell index = 0"},
      {"formula in a text column", {1.0, Map{{"type", "formula"}, {"value", "A1"}}}, false,
       "error cell data format for [B2] cell"},
      {"map type not supported", {1.0, Map{{"type", "image"}}}, false, "add rows: unsupported type [image]"},
      {"map without type", {1.0, Map{{"value", "x"}}}, false,
       "add rows: unsupported value type map at row index = 1 and cell index = 1"},
  };
  for (auto& c : cases) {
    auto zip = saveStream({col("n", "r", "num"), col("s", "l", "string")}, {c.row}, c.numbersAsText);
    if (c.err.empty()) {
      EXPECT_TRUE(zip) << c.name << ": " << zip.error().Text();
    } else {
      ASSERT_FALSE(zip) << c.name;
      EXPECT_EQ(zip.error().Text(), c.err) << c.name;
    }
  }
  auto numbers = saveStream({col("s", "l", "string")}, {{7.0}}, true);
  // In that mode the double 7 goes into the string column as t="n".
  EXPECT_NE(sheetOf(*numbers).find("<c r=\"A2\" s=\"1\" t=\"n\"><v>7</v></c>"), std::string::npos);
}

// A formula cell writes <f> with '&' and quotes escaped and no value type. A link cell shows its
// text and adds a hyperlink under rId2, one past the table's rId1, with the target escaped in the
// rels part.
TEST(Package, FormulaAndHyperlinkCells) {
  auto zip = saveStream({col("f", "r", "date"), col("l", "l", "string")},
                        {{Map{{"type", "formula"}, {"value", "A1&\"x\""}},
                          Map{{"type", "link"}, {"value", "https://example.com/?a=1&b=2"}, {"text", "site"}}}});
  ASSERT_TRUE(zip) << zip.error().Text();
  std::string sheet = sheetOf(*zip);
  EXPECT_NE(sheet.find("<c r=\"A2\" s=\"9\"><f>A1&amp;&#34;x&#34;</f></c>"
                       "<c r=\"B2\" s=\"1\" t=\"inlineStr\"><is><t>site</t></is></c></row></sheetData><hyperlinks>"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("ref=\"B2\""), std::string::npos);
  EXPECT_NE(sheet.find("relationships:id=\"rId2\" display=\"site\""), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("</sheetData><tableParts"), std::string::npos);  // the template's end tag is skipped
  for (auto& [name, text] : entries(*zip)) {
    if (name == "xl/worksheets/_rels/sheet1.xml.rels") {
      EXPECT_NE(text.find("<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                          "relationships/hyperlink\" Target=\"https://example.com/?a=1&amp;b=2\" "
                          "TargetMode=\"External\"></Relationship>"),
                std::string::npos)
          << text;
    }
  }
}

// ReplaceMetadata empties title, creator, subject, lastModifiedBy and keywords. Creator is matched
// regardless of case and written back in lower case. Attributes and nested markup inside these
// elements are dropped, and the created value is replaced with the current time.
TEST(Metadata, ReplaceMetadata) {
  std::string core =
      "<cp:coreProperties><dc:title>T</dc:title><DC:Creator>me</DC:Creator><dc:subject></dc:subject>"
      "<cp:lastModifiedBy a=\"1\">x\ny</cp:lastModifiedBy><cp:keywords>k<b/>w</cp:keywords>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2000-01-01T00:00:00Z</dcterms:created></cp:coreProperties>";
  std::string got = ReplaceMetadata(core);
  std::string now = CurrentTimeRfcToString();
  EXPECT_EQ(got.substr(0, got.find("<dcterms:created")),
            "<cp:coreProperties><dc:title></dc:title><dc:creator></dc:creator><dc:subject></dc:subject>"
            "<cp:lastModifiedBy></cp:lastModifiedBy><cp:keywords></cp:keywords>");
  EXPECT_NE(got.find("<dcterms:created xsi:type=\"dcterms:W3CDTF\">20"), std::string::npos);
  EXPECT_EQ(got.find("2000-01-01"), std::string::npos);
  // The current time is 20 characters in the Z form, or 25 with a +hh:mm offset.
  EXPECT_EQ(now.size() == 20 || now.size() == 25, true) << now;
  const std::string builtInCore = "<cp:coreProperties xmlns:cp=\"x\"></cp:coreProperties>";
  // A part with none of these elements comes back unchanged.
  EXPECT_EQ(ReplaceMetadata(builtInCore), builtInCore);
  // ReplaceCompany empties the Company element and drops its attributes.
  EXPECT_EQ(ReplaceCompany("<a><Company x=\"1\">ACME\n</Company></a>"), "<a><Company></Company></a>");
}

}  // namespace
}  // namespace pelk::xlsx_api
