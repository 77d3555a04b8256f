/*
 * Produces the fixed XML parts of a workbook with a single table, and the per-column styling of a
 * streamed sheet. CreateTableTemplate writes a zip of placeholder parts. PrepareStreamTable
 * registers callbacks in the Template's created and modified maps: one generates the table part
 * from the configured columns, and the other replaces the placeholder stylesheet with the full
 * one. The full stylesheet defines cell formats in a fixed order, and styleFor maps a column's
 * alignment and kind to a position in that order. genTable writes these positions into <cols>,
 * together with the widths from getColumnsSize.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "xlsx_api/template.h"
#include "xlsx_api/utf8.h"

namespace pelk::xlsx_api {

namespace {

// XML declaration placed before every generated part; the trailing newline separates it from the
// root element.
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Lower-cases ASCII letters, going through unsigned char so that bytes of multi-byte UTF-8 text
// never reach tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The element order here fixes the indexes used elsewhere: cellXfs positions are the style numbers
// in styleFor. Each count attribute must equal the number of children emitted.
std::string buildStylesheet() {
  std::string s(kDecl);
  s += "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  s += "<numFmts count=\"5\">";
  const char* fmts[] = {"General", "0.00", "[$-419]dd/mm/yyyy", "[$-419]hh:mm:ss", "[$-419]dd/mm/yyyy\\ hh:mm"};
  // The custom number formats get ids 164 to 168 in array order: General is 164 and "0.00" is 165,
  // followed by the three remaining codes as 166, 167 and 168.
  for (int i = 0; i < 5; ++i) s += fmt::format("<numFmt numFmtId=\"{}\" formatCode=\"{}\"/>", 164 + i, fmts[i]);
  s += "</numFmts><fonts count=\"5\">";
  // Font 0 is this default font; three identical fonts follow as 1 to 3, and font 4 is the
  // underlined font used by the link styles.
  s += "<font><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/><charset val=\"204\"/></font>";
  for (int i = 0; i < 3; ++i) s += "<font><sz val=\"10\"/><name val=\"Arial\"/><family val=\"0\"/></font>";
  s += "<font><u val=\"single\"/><sz val=\"11\"/><color theme=\"10\"/><name val=\"Calibri\"/><family val=\"2\"/>"
       "<charset val=\"204\"/></font>";
  s += "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill></fills>";
  s += "<borders count=\"1\"><border diagonalUp=\"false\" diagonalDown=\"false\"><left/><right/><top/><bottom/>"
       "<diagonal/></border></borders>";
  auto alignment = [](std::string_view h) {
    return fmt::format("<alignment horizontal=\"{}\" vertical=\"bottom\" textRotation=\"0\" wrapText=\"false\" "
                       "indent=\"0\" shrinkToFit=\"false\"/>",
                       h);
  };
  const std::string protection = "<protection locked=\"true\" hidden=\"false\"/>";
  // The 21 cellStyleXfs are position 0, then 1-2 with font 1, 3-4 with font 2, 5-14 with font 0,
  // 15-19 with the listed built-in formats, and 20 for links. cellStyles below refers to 15 to 20
  // by these positions.
  s += "<cellStyleXfs count=\"21\">";
  auto styleXf = [&](int numFmt, int font, const char* applies, const std::string& children) {
    s += fmt::format("<xf numFmtId=\"{}\" fontId=\"{}\" fillId=\"0\" borderId=\"0\" {}>{}</xf>", numFmt, font, applies,
                     children);
  };
  const char* fontOnly = "applyFont=\"true\" applyBorder=\"false\" applyAlignment=\"false\" applyProtection=\"false\"";
  styleXf(164, 0, "applyFont=\"true\" applyBorder=\"true\" applyAlignment=\"true\" applyProtection=\"true\"",
          alignment("general") + protection);
  for (int i = 1; i <= 2; ++i) styleXf(0, 1, fontOnly, "");
  for (int i = 3; i <= 4; ++i) styleXf(0, 2, fontOnly, "");
  for (int i = 5; i <= 14; ++i) styleXf(0, 0, fontOnly, "");
  for (int f : {43, 41, 44, 42, 9}) styleXf(f, 1, fontOnly, "");
  styleXf(164, 4, "applyFont=\"true\" applyBorder=\"false\" applyAlignment=\"true\" applyProtection=\"false\"",
          alignment("general"));
  // The cellXfs positions are the style numbers. Position 0 is the default, 1-3 are format 164
  // left, centre and right, 4-15 cover formats 165 to 168 with three alignments each, and 16-18
  // are link styles on xf 20 with font 4. For example, format 167 aligned right is 4 + 2*3 + 2 =
  // 12.
  s += "</cellStyleXfs><cellXfs count=\"19\">";
  auto cellXf = [&](int numFmt, int font, int xfId, const char* applies, std::string_view h) {
    s += fmt::format("<xf numFmtId=\"{}\" fontId=\"{}\" fillId=\"0\" borderId=\"0\" xfId=\"{}\" {}>{}{}</xf>", numFmt,
                     font, xfId, applies, alignment(h), protection);
  };
  cellXf(164, 0, 0, "applyFont=\"false\" applyBorder=\"false\" applyAlignment=\"false\" applyProtection=\"false\"",
         "general");
  const char* lcr[] = {"left", "center", "right"};
  for (const char* h : lcr) {
    cellXf(164, 0, 0, "applyFont=\"true\" applyBorder=\"false\" applyAlignment=\"true\" applyProtection=\"false\"", h);
  }
  for (int f : {165, 166, 167, 168}) {
    for (const char* h : lcr) {
      cellXf(f, 0, 0, "applyFont=\"false\" applyBorder=\"false\" applyAlignment=\"true\" applyProtection=\"false\"", h);
    }
  }
  for (const char* h : lcr) {
    cellXf(164, 4, 20, "applyFont=\"true\" applyBorder=\"true\" applyAlignment=\"true\" applyProtection=\"true\"", h);
  }
  s += "</cellXfs><cellStyles count=\"7\">";
  // Each named style points at a cellStyleXfs position (xf) and carries its builtinId.
  struct {
    const char* name;
    int xf, builtin;
  } styles[] = {{"Normal", 0, 0},       {"Comma", 15, 3},   {"Comma [0]", 16, 6},  {"Currency", 17, 4},
                {"Currency [0]", 18, 7}, {"Percent", 19, 5}, {"*unknown*", 20, 8}};
  for (auto& st : styles) {
    s += fmt::format("<cellStyle name=\"{}\" xfId=\"{}\" builtinId=\"{}\"/>", st.name, st.xf, st.builtin);
  }
  s += "</cellStyles></styleSheet>";
  return s;
}

// Declares a content type for each part of the package. The table override is written inline with
// a self-closing tag; the rest go through ov.
std::string contentTypes() {
  std::string s(kDecl);
  s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  const char* rels = "application/vnd.openxmlformats-package.relationships+xml";
  auto ov = [&](const char* part, const char* type) {
    s += fmt::format("<Override PartName=\"{}\" ContentType=\"{}\"></Override>", part, type);
  };
  ov("/_rels/.rels", rels);
  ov("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  ov("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  ov("/xl/_rels/workbook.xml.rels", rels);
  ov("/xl/sharedStrings.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
  s += "<Override PartName=\"/xl/tables/table1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml\"/>";
  ov("/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
  ov("/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
  ov("/xl/worksheets/sheet1.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
  // The defaults cover any other .rels or .xml part that has no override of its own.
  s += fmt::format("<Default Extension=\"rels\" ContentType=\"{}\"></Default>", rels);
  s += "<Default Extension=\"xml\" ContentType=\"application/xml\"></Default></Types>";
  return s;
}

// Style number by alignment (l, c, r) and kind, with the cell type expected.
struct StyleCell {
  // style is a cellXfs position; type is the cell type recorded with it, empty where none is set.
  int style;
  const char* type;
};
// Rows are the alignments l, c and r, and columns are the six kinds in kinds order; an unknown
// alignment or kind yields null. For example, align "c" with kind "date" gives row 1, column 2 and
// style 8.
const StyleCell* styleFor(const std::string& align, const std::string& kind) {
  static const char* kinds[] = {"string", "num", "date", "time", "datetime", "link"};
  static const StyleCell table[3][6] = {
      {{1, "s"}, {4, "n"}, {7, ""}, {10, ""}, {13, ""}, {16, ""}},
      {{2, "s"}, {5, "n"}, {8, ""}, {11, ""}, {14, ""}, {17, ""}},
      {{3, ""}, {6, ""}, {9, ""}, {12, ""}, {15, ""}, {18, ""}},
  };
  int row = align == "l" ? 0 : align == "c" ? 1 : align == "r" ? 2 : -1;
  if (row < 0) return nullptr;
  for (int k = 0; k < 6; ++k) {
    if (kind == kinds[k]) return &table[row][k];
  }
  return nullptr;
}

}  // namespace

// Built on first use and shared afterwards; function-local static initialisation runs once, even
// with concurrent callers.
const std::string& fullStylesheet() {
  static const std::string s = buildStylesheet();
  return s;
}

// Writes each part as a zip entry in array order, with [Content_Types].xml last, and stops at the
// first create or write error. The stylesheet written here is an empty placeholder. The status of
// Close is returned, so a failure while finishing the archive is reported.
Status CreateTableTemplate(common::Output& out) {
  // Built once, so contentTypes runs only on the first call.
  static const std::pair<const char*, std::string> parts[] = {
      {"xl/styles.xml", std::string(kDecl) + "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"></styleSheet>"},
      {"xl/workbook.xml", std::string(kDecl) +
           "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><fileVersion "
           "appName=\"xlsx_api_test\"></fileVersion><workbookPr showObjects=\"all\" date1904=\"false\"></workbookPr>"
           "<bookViews><workbookView showHorizontalScroll=\"true\" showVerticalScroll=\"true\" showSheetTabs=\"true\" "
           "tabRatio=\"204\" windowHeight=\"8192\" windowWidth=\"16384\" xWindow=\"0\" yWindow=\"0\"></workbookView>"
           "</bookViews><sheets><sheet name=\"New Sheet\" sheetId=\"1\" r:id=\"rId1\" state=\"visible\"></sheet>"
           "</sheets><definedNames></definedNames><calcPr iterateCount=\"100\" refMode=\"A1\" "
           "iterateDelta=\"0.001\"></calcPr></workbook>"},
      {"_rels/.rels", std::string(kDecl) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
           "  <Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "extended-properties\" Target=\"docProps/app.xml\"/>\n"
           "  <Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
           "core-properties\" Target=\"docProps/core.xml\"/>\n"
           "  <Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "officeDocument\" Target=\"xl/workbook.xml\"/>\n</Relationships>"},
      {"docProps/app.xml", std::string(kDecl) +
           "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
           "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">\n  <TotalTime>0</TotalTime>\n"
           "  <Application>norvane.reports</Application>\n</Properties>"},
      {"xl/sharedStrings.xml", std::string(kDecl) +
           "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"0\" uniqueCount=\"0\"></sst>"},
      {"xl/worksheets/sheet1.xml", std::string(kDecl) +
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetPr filterMode=\"false\">"
           "<pageSetUpPr fitToPage=\"false\"></pageSetUpPr></sheetPr><dimension ref=\"A1:A1\"></dimension><sheetViews>"
           "<sheetView windowProtection=\"false\" showFormulas=\"false\" showGridLines=\"true\" showRowColHeaders=\"true\" "
           "showZeros=\"true\" rightToLeft=\"false\" tabSelected=\"true\" showOutlineSymbols=\"true\" "
           "defaultGridColor=\"true\" view=\"normal\" topLeftCell=\"A1\" colorId=\"64\" zoomScale=\"100\" "
           "zoomScaleNormal=\"100\" zoomScalePageLayoutView=\"100\" workbookViewId=\"0\"><selection pane=\"topLeft\" "
           "activeCell=\"A1\" activeCellId=\"0\" sqref=\"A1\"></selection></sheetView></sheetViews><sheetFormatPr "
           "defaultRowHeight=\"12.85\"></sheetFormatPr><sheetData></sheetData>\n<tableParts count=\"1\" "
           "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><tablePart r:id=\"rId1\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/></tableParts></worksheet>"},
      {"xl/worksheets/_rels/sheet1.xml.rels", std::string(kDecl) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" "
           "Target=\"../tables/table1.xml\"/></Relationships>"},
      {"docProps/core.xml", std::string(kDecl) +
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
           "xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "</cp:coreProperties>"},
      {"xl/_rels/workbook.xml.rels", std::string(kDecl) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
           "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\" Type=\"http://schemas.openxmlformats.org/"
           "officeDocument/2006/relationships/worksheet\"></Relationship>\n"
           "<Relationship Id=\"rId2\" Target=\"styles.xml\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
           "2006/relationships/styles\"></Relationship>\n"
           "<Relationship Id=\"rId3\" Target=\"sharedStrings.xml\" Type=\"http://schemas.openxmlformats.org/"
           "officeDocument/2006/relationships/sharedStrings\"></Relationship>\n</Relationships>"},
      {"[Content_Types].xml", contentTypes()},
  };
  common::ZipWriter w(out);
  for (const auto& [name, text] : parts) {
    auto e = w.Create(name);
    if (!e) return Fail(e.error());
    if (auto s = (*e)->Write(text); !s) return s;
  }
  return w.Close();
}

// n sets the table id and the displayName, while the name attribute stays Table1. Header texts are
// XML-escaped byte by byte. With no headers, a single unnamed column is written, and an empty
// endRef gives the range A1:A1.
std::string CreateTable(int n, const std::vector<std::string>& headers, const std::string& endRef) {
  std::string cols;
  if (headers.empty()) {
    cols = "<tableColumns count=\"1\"><tableColumn id=\"1\" name=\"\"/></tableColumns>";
  } else {
    cols = fmt::format("<tableColumns count=\"{}\">", headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
      std::string name;
      for (char c : headers[i]) {
        switch (c) {
          case '&': name += "&amp;"; break;
          case '<': name += "&lt;"; break;
          case '>': name += "&gt;"; break;
          case '"': name += "&quot;"; break;
          case '\'': name += "&apos;"; break;
          default: name += c;
        }
      }
      cols += fmt::format("<tableColumn id=\"{}\" name=\"{}\"/>", i + 1, name);
    }
    cols += "</tableColumns>";
  }
  // For example, n 1, headers a and b and endRef B9 give id 1, displayName Table1, ref A1:B9 and
  // two tableColumn elements with ids 1 and 2.
  return fmt::format(
      "{}<table xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" id=\"{}\" name=\"Table1\" "
      "displayName=\"Table{}\" ref=\"A1:{}\" totalsRowShown=\"0\">\n{}\n<tableStyleInfo name=\"TableStyleLight11\" "
      "showFirstColumn=\"0\" showLastColumn=\"0\" showRowStripes=\"0\" showColumnStripes=\"0\"/>\n</table>",
      kDecl, n, n, endRef.empty() ? "A1" : endRef, cols);
}

// Stores the config, makes it the only table and registers two deferred writers. Both lambdas
// capture this and read streamConfig, zipw and deflateLevel only when they run, so the Template
// must outlive them and zipw must be set by then.
void Template::PrepareStreamTable(StreamConfig cfg) {
  streamConfig = std::move(cfg);
  tables = {TableInputData{streamConfig->TableName, streamConfig->Columns}};
  created["xl/tables/table1.xml"] = [this](const std::string& name) -> Status {
    auto w = zipw->Create(name, deflateLevel);
    if (!w) return Fail(w.error());
    std::vector<std::string> headers;
    for (const Column& c : streamConfig->Columns) headers.push_back(c.Header);
    // The range ends at row 1048576 of the column that ColumnLetters gives for the header count.
    return (*w)->Write(CreateTable(1, headers, ColumnLetters(static_cast<int64_t>(headers.size())) + "1048576"));
  };
  // Replaces the template's empty stylesheet with the full one, whose cellXfs order matches
  // styleFor.
  modified["xl/styles.xml"] = [this]() -> Status {
    auto w = zipw->Create("xl/styles.xml", deflateLevel);
    if (!w) return Fail(w.error());
    return (*w)->Write(fullStylesheet());
  };
}

// Fails unless sheetsStylesMap and tables both have an entry at p. Returns one cellXfs position
// per column. For each recognised column it also records, in the sheet's map keyed by 1-based
// column number, that position as text together with its cell type.
Result<std::vector<int>> Template::columnsAlignAndType(size_t p) {
  if (sheetsStylesMap.empty() || p >= sheetsStylesMap.size() || p >= tables.size()) {
    return Fail("sheetsStylesMap is empty or something wrong");
  }
  auto& m = sheetsStylesMap[p];
  // An empty slot gets a fresh map. An existing map keeps its entries, and only the recognised
  // columns are overwritten.
  if (!m) m.emplace();
  std::vector<int> styles;
  const auto& cols = tables[p].Columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    std::string align = lower(cols[i].Align.value_or(""));
    std::string kind = lower(cols[i].Type.value_or(""));
    // A missing alignment defaults to left and a missing type to string, so a bare column gets
    // style 1 and type s.
    if (align.empty()) align = "l";
    if (kind.empty()) kind = "string";
    const StyleCell* sc = styleFor(align, kind);
    // An unrecognised alignment or type falls back to style 0 and adds no map entry for that
    // column.
    if (sc == nullptr) {
      styles.push_back(0);
      continue;
    }
    styles.push_back(sc->style);
    (*m)[static_cast<int64_t>(i + 1)] = cellStyleAndType{std::to_string(sc->style), sc->type};
  }
  return styles;
}

// Returns one width per column of table p, or an empty list when p is out of range. An explicit
// nonzero Width wins; otherwise the header's character count plus 3 is used, for example 9 for
// "Amount", with a two-byte letter counting as one; a column with no header gets 0.
std::vector<double> Template::getColumnsSize(size_t p) const {
  std::vector<double> widths;
  if (p >= tables.size()) return widths;
  for (const Column& c : tables[p].Columns) {
    if (c.Width && *c.Width != 0) {
      widths.push_back(*c.Width);
    } else if (!c.Header.empty()) {
      widths.push_back(static_cast<double>(utf8Count(c.Header.data(), c.Header.size()) + 3));
    } else {
      widths.push_back(0);
    }
  }
  return widths;
}

// Appends a <cols> element for sheet p. Returns false without writing when there are no tables,
// and passes on a failure from columnsAlignAndType before anything is written.
Result<bool> Template::genTable(std::string& out, size_t p) {
  if (tables.empty()) return false;
  std::vector<double> widths = getColumnsSize(p);
  auto styles = columnsAlignAndType(p);
  if (!styles) return Fail(styles.error());
  out += "<cols>";
  // Each column gets min and max equal to its 1-based position, a missing style reads as 0, and
  // the width is printed with six decimals, so 9 becomes 9.000000.
  for (size_t i = 0; i < widths.size(); ++i) {
    int style = i < styles->size() ? (*styles)[i] : 0;
    out += fmt::format("<col min=\"{}\" max=\"{}\" style=\"{}\" width=\"{:.6f}\" bestFit=\"1\" customWidth=\"1\"/>",
                       i + 1, i + 1, style, widths[i]);
  }
  out += "</cols>";
  return true;
}

}  // namespace pelk::xlsx_api
