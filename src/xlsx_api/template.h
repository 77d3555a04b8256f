// A spreadsheet package being written: the template archive read into
// memory trees (workbook, sheets, relationships, shared strings), the stream
// table prepared on it, and the saving of the new package.
//
// Typical use (the XLSX export, once per workbook part):
//   CreateTableTemplate(buffer); ReadTemplate({"id", size, buffer, true});
//   t->PrepareStreamTable(cfg); t->Save(out)  // in a background thread,
// while the producer sends rows into cfg.RowChan and closes it at the end.
// A Template is used by one thread at a time; Save may run on another thread
// than the one that prepared it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffered_reader_at.h"
#include "common/io.h"
#include "common/zip.h"
#include "json/value.h"
#include "misc/result.h"
#include "xlsx_api/row_chan.h"
#include "xlsx_api/shared_strings.h"
#include "xlsx_api/xmlnode.h"

namespace pelk::xlsx_api {

// One column of a stream table.
struct Column {
  std::string Header;
  std::optional<std::string> Align;  // "l", "c", "r" (any case); absent or empty: "l"
  std::optional<std::string> Type;   // "string", "num", "date", "time", "datetime", "link"; absent or empty: "string"
  std::optional<double> Width;       // characters; absent or 0: from the header
};

// The settings of a streamed sheet.
struct StreamConfig {
  int64_t SheetIndex = 0;
  std::vector<Column> Columns;
  std::shared_ptr<xlsx_api::RowChan> RowChan;
  std::string TableName;  // recorded only; the package names its table Table1
  // Write a number arriving in a column that expects text as a number cell
  // instead of failing.  The export sets it: database drivers report numbers
  // for columns whose declared type reads as text.
  bool NumbersInTextColumns = false;
};

struct TableInputData {
  std::string Name;
  std::vector<Column> Columns;
};

struct cellStyleAndType {
  std::string Style;  // decimal style number
  std::string Type;   // "s", "n" or "" (no check)
};

struct Rels {
  std::unique_ptr<xmlNode> Node;
  std::map<std::string, xmlNode*> RelsMap;
};

struct Hyperlinks {
  xmlNode* Node = nullptr;
  std::unique_ptr<xmlNode> owned;  // a hyperlinks element made by the engine
  std::map<std::string, std::string> Links;  // relationship id -> cell reference
};

struct Pagebreaks {
  xmlNode* Node = nullptr;
  std::vector<int64_t> Breaks;  // ascending, no duplicates
  std::set<int64_t> BreaksMap;
  void Add(int64_t row);
};

struct Dimension {
  std::string Ref;
  int64_t CellFrom = 0, CellTo = 0, RowFrom = 0, RowTo = 0;
};

struct Cell {
  xmlNode* cellNode = nullptr;
};

struct Row {
  xmlNode* rowNode = nullptr;
  std::vector<Cell> cells;
  int64_t id = 0;
  std::vector<size_t> cellsWithFormula;
};

struct Sheet {
  std::string Name;  // worksheet file base name, such as sheet1.xml
  int64_t Id = 0;
  std::string SheetId, RId;
  xmlNode* SheetData = nullptr;
  std::unique_ptr<xmlNode> SheetDataFull;
  Rels SheetRels;
  std::shared_ptr<xlsx_api::SharedStrings> SharedStrings;
  std::vector<Row> rows;
  xmlNode* mergeCells = nullptr;
  Dimension dimension;
  Pagebreaks pagebreaks;
  Hyperlinks hyperlinks;
  bool hasFormulas = false;

  // Makes the cell `ref` a link to `target` shown as `display` (a
  // relationship in SheetRels and a hyperlink element).
  void AddHyperlinkRaw(const std::string& ref, const std::string& display, const std::string& target);
};

struct Workbook {
  std::unique_ptr<xmlNode> node;
  std::vector<std::unique_ptr<Sheet>> sheets;
  std::shared_ptr<SharedStrings> sharedStrings;
  Rels rels;
};

// What ReadTemplate reads: only Size and Reader are used.
struct TemplateSource {
  std::string Name;
  int64_t Size = 0;
  std::shared_ptr<const common::ReaderAt> Reader;
  bool Flag = false;
};

class Template {
 public:
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  // Turns the sheet at cfg.SheetIndex into a stream table: records the
  // columns and registers the table part and the full stylesheet for saving.
  void PrepareStreamTable(StreamConfig cfg);

  // Writes the package into `out`; with a stream configuration, returns only
  // after its row queue is closed (or on the first failure).  A failed save
  // leaves a truncated archive.  Call once.
  Status Save(common::Output& out);

  // Per-column styles of the sheet at `p` (also fills its sheetsStylesMap);
  // "sheetsStylesMap is empty or something wrong" when `p` is out of range.
  Result<std::vector<int>> columnsAlignAndType(size_t p);
  std::vector<double> getColumnsSize(size_t p) const;
  // Writes the cols element of the sheet at `p`; false when there are no tables.
  Result<bool> genTable(std::string& out, size_t p);

  // Writes one row element into `out` (see the package writer); returns
  // whether a hyperlink was added.
  Result<bool> writeRow(std::string& out, size_t p, const List& row, int64_t lastRow, int64_t pos, bool header);
  void writeString(std::string& out, std::string_view text);

  // Entry access.
  Result<std::string> readFile(const std::string& name) const;
  std::unique_ptr<xmlNode> fileToXMLStruct(const std::string& name) const;
  common::Output* writeToZip(const std::string& name);
  void writeXmlNodeToZip(xmlNode& node, const std::string& name);

  Workbook Wb;
  bool UseInlineStrings = false;
  std::optional<StreamConfig> streamConfig;
  std::vector<std::optional<std::map<int64_t, cellStyleAndType>>> sheetsStylesMap;
  std::vector<TableInputData> tables;
  std::map<std::string, std::optional<common::ZipEntry>> files;  // nullopt: placeholder
  std::map<std::string, std::function<Status()>> modified;
  std::map<std::string, std::function<Status(const std::string&)>> created;
  // Deflate level of the entries this template writes.
  int deflateLevel = common::ZipWriter::kDefaultLevel;

 private:
  friend Result<std::unique_ptr<Template>> ReadTemplate(const TemplateSource& src);
  explicit Template(TemplateSource src, common::ZipReader r) : source_(std::move(src)), zipr(std::move(r)) {}

  void readSheet(const std::string& entry);
  void readWorkbook();
  void createSharedStrings();
  Rels loadRels(const std::string& name) const;
  Status zipTo(common::Output& out);
  Status writeSheet(size_t p, const std::string& name);
  Result<bool> addRows(common::Output& out, size_t p, int64_t lastRow, std::string& buf);
  void checkHyperlinks(Sheet& s);
  void savePageBreaks(Sheet& s);
  Status rewriteEntry(const std::string& name, const std::function<std::string(std::string)>& edit,
                      const char* writeErrFormat);

  TemplateSource source_;
  common::ZipReader zipr;
  std::unique_ptr<common::ZipWriter> zipw;
};

// Reads a package into a Template.  Fails with the archive reader's error or
// "mandatory [ xl/workbook.xml ] not found"; every other fault leaves the
// affected record empty and reading goes on.
Result<std::unique_ptr<Template>> ReadTemplate(const TemplateSource& src);

// Writes the engine's built-in one-sheet workbook package into `out`.
Status CreateTableTemplate(common::Output& out);

// The text of a table part.
std::string CreateTable(int n, const std::vector<std::string>& headers, const std::string& endRef);

// The full stylesheet written for xl/styles.xml of a stream table.
const std::string& fullStylesheet();

// Column letters: 1 is A, 27 is AA, 16384 is XFD.
std::string ColumnLetters(int64_t n);
// The decimal value of `s` when it fits int32; 0 otherwise (logged unless empty).
int64_t parseInt(std::string_view s);
// The number from the first digit of a cell reference on ("B12" -> 12); 0 when none.
int64_t RowNumberFromColumnName(std::string_view ref);

// Clears descriptive core properties and stamps created/modified with now.
std::string ReplaceMetadata(std::string_view core);
// Empties every Company element of docProps/app.xml.
std::string ReplaceCompany(std::string_view app);
// The current local time, RFC 3339 with a numeric offset (or Z), no fraction.
std::string CurrentTimeRfcToString();

}  // namespace pelk::xlsx_api
