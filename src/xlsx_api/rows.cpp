// Rows of the streamed worksheet, turned into XML text directly: no trees
// and no per-cell records on the way.
#include <fmt/format.h>

#include <charconv>

#include "xlsx_api/numfmt.h"
#include "xlsx_api/template.h"
#include "logger/logger.h"

namespace pelk::xlsx_api {

namespace {

// Size of buffered row XML at which addRows flushes to the output: 64 KiB.
constexpr size_t kRowBuffer = 65536;

// Type names used only in error messages.
const char* typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kDecimal: return "decimal";
    case Value::Kind::kString: return "string";
    case Value::Kind::kBytes: return "bytes";
    case Value::Kind::kTime: return "time";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kRawJson: return "raw json";
  }
  return "unknown";
}

// Null when the key is missing or its value is not text.
const std::string* mapString(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.IsString() ? &it->second.AsString() : nullptr;
}

}  // namespace

// Called after a cell's reference and style attributes are written; closes the attribute quote and
// the cell. If the shared-string table fails, the error is logged and index 0 is written.
void Template::writeString(std::string& out, std::string_view text) {
  if (UseInlineStrings) {
    out += "\" t=\"inlineStr\"><is><t>";
    escapeText(out, text);
    out += "</t></is></c>";
    return;
  }
  auto idx = Wb.sharedStrings->AddString(text);
  if (!idx) logger::Error("error write string:", {{"error", idx.error().Text()}});
  out += "\" t=\"s\"><v>";
  out += std::to_string(idx ? *idx : 0);
  out += "</v></c>";
}

// The row number is lastRow + pos + 1: after 3 template rows, pos 0 gives row 4. Returns whether
// the row added any hyperlink, or fails on a value that doesn't fit its column.
Result<bool> Template::writeRow(std::string& out, size_t p, const List& row, int64_t lastRow, int64_t pos,
                                bool header) {
  char nbuf[24];
  auto nres = std::to_chars(nbuf, nbuf + sizeof nbuf, lastRow + pos + 1);
  std::string_view num(nbuf, static_cast<size_t>(nres.ptr - nbuf));
  // The column-to-style map of sheet p, or null when the sheet has none.
  const auto* styles = p < sheetsStylesMap.size() && sheetsStylesMap[p] ? &*sheetsStylesMap[p] : nullptr;
  bool numbersAsText = streamConfig && streamConfig->NumbersInTextColumns;

  // An empty row is written as empty styled cells for every styled column, or not at all when the
  // sheet has no styles; it never adds links.
  if (row.empty()) {
    if (styles == nullptr) return false;
    out += "<row r=\"";
    out += num;
    out += "\">";
    for (const auto& [col, st] : *styles) {
      out += "<c r=\"";
      out += ColumnLetters(col);
      out += num;
      if (!st.Style.empty()) {
        out += "\" s=\"";
        out += st.Style;
      }
      out += "\"></c>";
    }
    out += "</row>";
    return false;
  }

  bool link = false;
  out += "<row r=\"";
  out += num;
  out += "\">";
  static const cellStyleAndType kNone;
  for (size_t i = 0; i < row.size(); ++i) {
    const Value& v = row[i];
    // Null cells are left out only on a sheet without styles; otherwise they keep their column's
    // style.
    if (v.IsNull() && styles == nullptr) continue;
    auto col = static_cast<int64_t>(i + 1);
    const cellStyleAndType* st = &kNone;
    if (styles != nullptr) {
      if (auto it = styles->find(col); it != styles->end()) st = &it->second;
    }
    // The header row ignores column types, so header text can go above numeric columns.
    const std::string& type = header ? kNone.Type : st->Type;
    const std::string& letters = ColumnLetters(col);
    out += "<c r=\"";
    out += letters;
    out += num;
    if (!st->Style.empty()) {
      out += "\" s=\"";
      out += st->Style;
    }
    auto ref = [&] { return letters + std::string(num); };
    switch (v.kind()) {
      case Value::Kind::kNull:
        out += "\"></c>";
        break;
      case Value::Kind::kDouble:
        // A number fits an untyped or "n" column, or any column when NumbersInTextColumns is set.
        if (!type.empty() && type != "n" && !numbersAsText) {
          return Fail(fmt::format("error cell data format for [{}{}] cell, need [{}] got [float64]", letters, num,
                                  "string"));
        }
        out += "\" t=\"n\"><v>";
        appendNumber(out, v.AsDouble());
        out += "</v></c>";
        break;
      case Value::Kind::kString:
        if (!type.empty() && type != "s") {
          return Fail(fmt::format("error cell data format for [{}{}] cell, need [{}] got [string]", letters, num,
                                  type == "n" ? "num" : "string"));
        }
        writeString(out, v.AsString());
        break;
      case Value::Kind::kMap: {
        const Map& m = v.AsMap();
        auto t = m.find("type");
        if (t == m.end() || !t->second.IsString()) {
          return Fail(fmt::format("add rows: unsupported value type {} at row index = {} and cell index = {}",
                                  typeName(v), pos, i));
        }
        const std::string& kind = t->second.AsString();
        // A map cell must carry a text "type": "formula" or "link".
        if (kind == "formula") {
          // Formulas go only in untyped columns.
          if (!type.empty()) return Fail(fmt::format("error cell data format for [{}{}] cell", letters, num));
          const std::string* f = mapString(m, "value");
          if (f == nullptr) {
            return Fail(fmt::format("add rows: unsupported value type {} at row index = {} and cell index = {}",
                                    typeName(v), pos, i));
          }
          out += "\"><f>";
          escapeText(out, *f);
          out += "</f></c>";
        } else if (kind == "link") {
          if (!type.empty() && type != "s") {
            return Fail(fmt::format("error cell data format for [{}{}] cell", letters, num));
          }
          const std::string* target = mapString(m, "value");
          const std::string* text = mapString(m, "text");
          if (target == nullptr || text == nullptr) {
            return Fail(fmt::format("add rows: unsupported value type {} at row index = {} and cell index = {}",
                                    typeName(v), pos, i));
          }
          // The cell shows the link text; AddHyperlinkRaw records the target as a relationship of
          // sheet p.
          writeString(out, *text);
          if (p < Wb.sheets.size()) Wb.sheets[p]->AddHyperlinkRaw(ref(), *text, *target);
          link = true;
        } else {
          return Fail(fmt::format("add rows: unsupported type [{}]", kind));
        }
        break;
      }
      default:
        return Fail(fmt::format("add rows: unsupported value type {} at row index = {} and cell index = {}",
                                typeName(v), pos, i));
    }
  }
  out += "</row>";
  return link;
}

// Fills only the streamed sheet (streamConfig->SheetIndex) and returns false for any other. It
// writes the header row from Columns at pos 0, then each row received from the channel until it is
// closed, flushing buf to `out` at each 64 KiB. Whatever is left in buf is written by the caller.
Result<bool> Template::addRows(common::Output& out, size_t p, int64_t lastRow, std::string& buf) {
  if (!streamConfig || streamConfig->SheetIndex != static_cast<int64_t>(p)) return false;
  if (!streamConfig->RowChan) return Fail("streaming error, channel not initialized");
  // Streamed rows always use inline strings, so the shared-string table does not grow while rows
  // arrive.
  UseInlineStrings = true;
  bool links = false;
  int64_t pos = 0;
  if (!streamConfig->Columns.empty()) {
    List headers;
    headers.reserve(streamConfig->Columns.size());
    for (const Column& c : streamConfig->Columns) headers.emplace_back(c.Header);
    auto r = writeRow(buf, p, headers, lastRow, pos++, true);
    if (!r) return Fail(r.error());
    links = *r;
  }
  List row;
  while (streamConfig->RowChan->Receive(row)) {
    auto r = writeRow(buf, p, row, lastRow, pos++, false);
    if (!r) return Fail(r.error());
    links = links || *r;
    if (buf.size() >= kRowBuffer) {
      if (auto s = out.Write(buf); !s) return Fail(s.error());
      buf.clear();
    }
  }
  // With links, addRows itself closes sheetData and appends the hyperlinks element, and writeSheet
  // then skips the template's own hyperlinks.
  if (links) {
    buf += "</sheetData>";
    Sheet& sheet = *Wb.sheets[p];
    if (sheet.hyperlinks.Node != nullptr) {
      common::StringOutput h;
      if (auto s = XMLStructWriter(*sheet.hyperlinks.Node, h); !s) return Fail(s.error());
      buf += h.str();
    }
  }
  return links;
}

}  // namespace pelk::xlsx_api
