/*
 * Reads a spreadsheet package into a Template: every archive entry is listed in files, each
 * worksheet becomes an xmlNode tree with row and cell pointers, page breaks, hyperlinks and a
 * dimension, and the workbook relationships give each sheet its SheetId and RId. ReadTemplate sets
 * the order: entries and shared strings first, then sheets by file number, then the workbook,
 * which matches against sheets already read. Without a shared strings part, edits to the
 * relationships and content-type entries are queued in modified for later. Small helpers convert
 * between column letters, column numbers and cell references.
 */
#include "xlsx_api/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "logger/logger.h"

namespace pelk::xlsx_api {

namespace {

// Letters of columns 1 to 16384, built once.
const std::vector<std::string>& letterTable() {
  // Filled once, on the first call; index 0 stays empty so a column number indexes the table
  // directly.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(16385);
    for (int64_t i = 1; i <= 16384; ++i) {
      std::string s;
      // Base 26 with no zero digit: for 28, (28-1)%26 gives B, then (28-1)/26 = 1 gives A, so 28
      // becomes AB.
      for (int64_t n = i; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
      t[static_cast<size_t>(i)] = s;
    }
    return t;
  }();
  return table;
}

// Strips any character of set from both ends, not a fixed prefix: "sheet12.xml" with "shet .xml"
// leaves "12"; all-set text gives empty.
std::string_view trimSet(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string baseName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Column number of the letters before the first digit ("AB12" -> 28).
int64_t columnNumber(std::string_view ref) {
  int64_t n = 0;
  for (char c : ref) {
    if (c >= '0' && c <= '9') break;
    // 'A' minus 64 is 1, so A to Z act as digits 1 to 26.
    n = n * 26 + (c - 64);
  }
  return n;
}

// Ref is always stored; the numbers are set only with exactly one colon. "B2:D10" gives columns 2
// to 4 and rows 2 to 10.
void setDimension(Dimension& d, const std::string& ref) {
  d.Ref = ref;
  size_t colon = ref.find(':');
  if (colon == std::string::npos || ref.find(':', colon + 1) != std::string::npos) return;
  std::string_view from = std::string_view(ref).substr(0, colon), to = std::string_view(ref).substr(colon + 1);
  d.CellFrom = columnNumber(from);
  d.CellTo = columnNumber(to);
  d.RowFrom = RowNumberFromColumnName(from);
  d.RowTo = RowNumberFromColumnName(to);
}

// A duration with a unit suffix, as in 2.5µs, 1.2ms or 3s.
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  auto trimmed = [](double v, const char* unit) {
    // Trailing zeros and then a bare point are dropped: 2500 ns prints as 2.5µs, 1000000 ns as
    // 1ms.
    std::string s = fmt::format("{:.9f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  if (ns < 1000000000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  return trimmed(static_cast<double>(ns) / 1e9, "s");
}

}  // namespace

std::string ColumnLetters(int64_t n) {
  // Outside 1 to 16384 the letters are computed the same way; zero or below gives an empty string.
  if (n >= 1 && n <= 16384) return letterTable()[static_cast<size_t>(n)];
  std::string s;
  for (; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

int64_t parseInt(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view digits = s;
  if (digits[0] == '+') digits.remove_prefix(1);
  // Parsing into int32 turns out-of-range values, like trailing text such as "12a", into a logged
  // 0.
  int32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty()) {
    logger::Error("error parse int:", {{"error", fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s)}});
    return 0;
  }
  return v;
}

int64_t RowNumberFromColumnName(std::string_view ref) {
  // Everything from the first digit must be a number: "B12" gives 12, "B1x" and "AB" give 0.
  size_t i = ref.find_first_of("0123456789");
  if (i == std::string_view::npos) return 0;
  int64_t v = 0;
  auto r = std::from_chars(ref.data() + i, ref.data() + ref.size(), v);
  if (r.ec != std::errc() || r.ptr != ref.data() + ref.size()) return 0;
  return v;
}

void Pagebreaks::Add(int64_t row) {
  // The set rejects duplicates; upper_bound keeps Breaks ascending, so adding 5 to [2, 8] gives
  // [2, 5, 8].
  if (!BreaksMap.insert(row).second) return;
  Breaks.insert(std::upper_bound(Breaks.begin(), Breaks.end(), row), row);
}

Result<std::string> Template::readFile(const std::string& name) const {
  // A placeholder entry (nullopt) has no archive data and fails with "there is no reader"; every
  // failure is wrapped with the name.
  auto it = files.find(name);
  if (it == files.end()) return Fail(fmt::format("file {} not found in document", name));
  Result<std::string> bytes = it->second ? zipr.ReadAll(*it->second)
                                         : Result<std::string>(tl::unexpected(Error("there is no reader")));
  if (!bytes) {
    Error cause(fmt::format("can't read bytes: {}", bytes.error().Text()));
    return Fail(Error::Wrap(fmt::format("error read file {}", name), cause));
  }
  return bytes;
}

std::unique_ptr<xmlNode> Template::fileToXMLStruct(const std::string& name) const {
  auto bytes = readFile(name);
  // A failed read is not logged here; its empty view becomes an empty node, so callers always get
  // a tree.
  return bytesToXMLStruct(bytes ? std::string_view(*bytes) : std::string_view());
}

common::Output* Template::writeToZip(const std::string& name) {
  // Unknown names and writer failures give nullptr, only the latter logged; zipw must already be
  // set.
  if (files.count(name) == 0) return nullptr;
  auto w = zipw->Create(name, deflateLevel);
  if (!w) {
    logger::Error(fmt::format("Error writing [ {} ] to archive:", name), {{"error", w.error().Text()}});
    return nullptr;
  }
  return *w;
}

void Template::writeXmlNodeToZip(xmlNode& node, const std::string& name) {
  common::Output* w = writeToZip(name);
  if (w == nullptr) return;
  // A failed header write ends silently; a failed tree write is only printed to standard output.
  if (auto s = w->Write(kXmlHeader); !s) return;
  if (auto s = XMLStructWriter(node, *w); !s) std::printf("error: %s\n", s.error().Text().c_str());
}

Rels Template::loadRels(const std::string& name) const {
  Rels r;
  if (files.count(name) == 0) return r;
  r.Node = fileToXMLStruct(name);
  // Walk covers the whole tree. The map points into r.Node's heap nodes, so moving the Rels keeps
  // them valid; a repeated Id keeps the last.
  Walk(*r.Node, [&](xmlNode& n) {
    if (n.Tag() == "Relationship") r.RelsMap[n.Attr("Id")] = &n;
  });
  return r;
}

void Template::readSheet(const std::string& entry) {
  auto bytes = readFile(entry);
  if (!bytes) return;
  auto s = std::make_unique<Sheet>();
  s->Name = baseName(entry);
  // "sheet3.xml" trims to "3"; a name that yields no number leaves Id 0 and loads no
  // relationships.
  s->Id = parseInt(trimSet(s->Name, "shet .xml"));
  if (s->Id != 0) s->SheetRels = loadRels(fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", s->Id));
  s->SheetDataFull = bytesToXMLStruct(*bytes);
  // Only direct children of the root are examined; rows, cells and the other records point into
  // SheetDataFull and live only as long as it.
  for (auto& child : s->SheetDataFull->Nodes) {
    if (!child) continue;
    xmlNode& c = *child;
    std::string tag = c.Tag();
    if (tag == "dimension") {
      // A later sheetData with cells replaces this, so the element that comes last decides the
      // dimension.
      setDimension(s->dimension, c.Attr("ref"));
    } else if (tag == "rowBreaks") {
      s->pagebreaks.Node = &c;
      for (auto& brk : c.Nodes) {
        if (!brk || brk->Tag() != "brk") continue;
        int64_t id = 0;
        std::string v = brk->Attr("id");
        auto r = std::from_chars(v.data(), v.data() + v.size(), id);
        if (r.ec == std::errc() && r.ptr == v.data() + v.size() && !v.empty()) s->pagebreaks.Add(id);
      }
    } else if (tag == "hyperlinks") {
      s->hyperlinks.Node = &c;
      for (auto& h : c.Nodes) {
        // Attr matches by local name, so a prefixed id is found; the map goes from that id to the
        // cell reference.
        if (h) s->hyperlinks.Links[h->Attr("id")] = h->Attr("ref");
      }
    } else if (tag == "mergeCells") {
      s->mergeCells = &c;
    } else if (tag == "sheetData") {
      auto start = std::chrono::steady_clock::now();
      s->SheetData = &c;
      int64_t minCol = 0, maxCol = 0, minRow = 0, lastRow = 0;
      bool any = false;
      for (auto& rn : c.Nodes) {
        if (!rn || rn->Tag() != "row") continue;
        Row row;
        row.rowNode = rn.get();
        row.id = parseInt(rn->Attr("r"));
        for (auto& cn : rn->Nodes) {
          if (!cn || cn->Tag() != "c") continue;
          // Any direct f child makes a formula cell; its index is taken before the push, so it is
          // the cell's position in row.cells.
          bool formula = std::any_of(cn->Nodes.begin(), cn->Nodes.end(), [](auto& f) { return f && f->Tag() == "f"; });
          if (formula) {
            s->hasFormulas = true;
            row.cellsWithFormula.push_back(row.cells.size());
          }
          row.cells.push_back(Cell{cn.get()});
          std::string ref = cn->Attr("r");
          int64_t col = columnNumber(ref), rn2 = RowNumberFromColumnName(ref);
          if (!any || col < minCol) minCol = col;
          if (!any || col > maxCol) maxCol = col;
          if (!any || rn2 < minRow) minRow = rn2;
          // The end row is the row of the last cell seen: cells A1, C1 and B3 give "A1:C3".
          lastRow = rn2;
          any = true;
        }
        s->rows.push_back(std::move(row));
      }
      if (any) {
        setDimension(s->dimension, fmt::format("{}{}:{}{}", ColumnLetters(minCol), minRow, ColumnLetters(maxCol), lastRow));
      }
      std::printf("time init rows: %s\n", formatDuration(std::chrono::steady_clock::now() - start).c_str());
    }
  }
  Wb.sheets.push_back(std::move(s));
}

void Template::readWorkbook() {
  // Runs after the sheets are read: each sheet element is matched to a Sheet through the base name
  // of its relationship Target; unmatched sheets keep empty SheetId and RId.
  Wb.node = fileToXMLStruct("xl/workbook.xml");
  Wb.rels = loadRels("xl/_rels/workbook.xml.rels");
  std::map<std::string, std::string> targets;
  for (auto& [id, n] : Wb.rels.RelsMap) targets[id] = n->Attr("Target");
  for (auto& child : Wb.node->Nodes) {
    if (!child || child->Tag() != "sheets") continue;
    for (auto& sn : child->Nodes) {
      if (!sn || sn->Tag() != "sheet") continue;
      auto t = targets.find(sn->Attr("id"));
      if (t == targets.end()) continue;
      std::string base = baseName(t->second);
      for (auto& s : Wb.sheets) {
        if (s->Name == base) {
          s->SheetId = sn->Attr("sheetId");
          s->RId = sn->Attr("id");
          break;
        }
      }
    }
  }
}

Status Template::rewriteEntry(const std::string& name, const std::function<std::string(std::string)>& edit,
                              const char* writeErrFormat) {
  // The output entry is created first, then the stored entry is read, passed through edit and
  // written; both failures are logged and returned.
  auto w = zipw->Create(name, deflateLevel);
  if (!w) {
    logger::Error(fmt::format("Error writing [ {} ] to archive: ", name), {{"error", w.error().Text()}});
    return Fail(w.error());
  }
  auto bytes = readFile(name);
  if (!bytes) {
    logger::Error(fmt::format(fmt::runtime(writeErrFormat), name), {{"error", bytes.error().Text()}});
    return Fail(bytes.error());
  }
  return (*w)->Write(edit(std::move(*bytes)));
}

void Template::createSharedStrings() {
  Wb.sharedStrings = std::make_shared<SharedStrings>();
  // The placeholder makes the name known, so writeToZip accepts it while readFile reports no
  // reader.
  files["xl/sharedStrings.xml"] = std::nullopt;
  auto insertBefore = [](std::string text, std::string_view end, const std::string& piece) {
    size_t at = text.find(end);
    if (at == std::string::npos || at == 0) return text;
    text.insert(at, piece);
    return text;
  };
  // Only stored here; the edits run when modified is processed and capture this, so the Template
  // must outlive them.
  modified["xl/_rels/workbook.xml.rels"] = [this, insertBefore] {
    return rewriteEntry("xl/_rels/workbook.xml.rels", [&](std::string text) {
      size_t count = 0;
      // Numbered one past the count of Relationship elements: three existing give rId4.
      for (size_t at = text.find("<Relationship "); at != std::string::npos; at = text.find("<Relationship ", at + 1)) ++count;
      return insertBefore(std::move(text), "</Relationships>",
                          fmt::format("<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                                      "2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>",
                                      count + 1));
    }, "[{}] reading error:");
  };
  modified["[Content_Types].xml"] = [this, insertBefore] {
    return rewriteEntry("[Content_Types].xml", [&](std::string text) {
      return insertBefore(std::move(text), "</Types>",
                          "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                          "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\" />");
    }, "[{}] reading error:");
  };
}

Result<std::unique_ptr<Template>> ReadTemplate(const TemplateSource& src) {
  if (!src.Reader) return Fail("zip: not a valid zip file");
  auto zr = common::ZipReader::Open(*src.Reader, src.Size);
  if (!zr) return Fail(zr.error());
  std::unique_ptr<Template> t(new Template(src, std::move(*zr)));
  std::map<int64_t, std::string> sheetFiles;
  bool haveStrings = false;
  for (const common::ZipEntry& e : t->zipr.Entries()) {
    t->files[e.name] = e;
    if (e.name.find("xl/worksheets/sheet") != std::string::npos) {
      // "xl/worksheets/sheet3.xml" trims to "3"; names that yield no number are left out of the
      // ordered map.
      int64_t n = parseInt(trimSet(e.name, "xl/workshet .m"));
      if (n != 0) sheetFiles[n] = e.name;
    } else if (e.name.find("xl/sharedStrings.xml") != std::string::npos) {
      auto table = std::make_shared<SharedStrings>();
      // InitSharedStrings' result is ignored; only a failed read leaves haveStrings false and
      // leads to a fresh table.
      if (auto bytes = t->readFile(e.name)) {
        (void)table->InitSharedStrings(*bytes);
        t->Wb.sharedStrings = std::move(table);
        haveStrings = true;
      }
    }
  }
  // With files 1 and 3 only, number 2 passes an empty name that reads nothing, and number 3 is
  // never reached.
  for (int64_t i = 1; i <= static_cast<int64_t>(sheetFiles.size()); ++i) {
    auto it = sheetFiles.find(i);
    t->readSheet(it == sheetFiles.end() ? std::string() : it->second);
  }
  if (t->files.count("xl/workbook.xml") == 0) return Fail("mandatory [ xl/workbook.xml ] not found");
  t->readWorkbook();
  if (!haveStrings) t->createSharedStrings();
  // Every sheet shares the one table, read or newly created.
  for (auto& s : t->Wb.sheets) s->SharedStrings = t->Wb.sharedStrings;
  t->sheetsStylesMap.assign(sheetFiles.size(), std::nullopt);
  return t;
}

}  // namespace pelk::xlsx_api
