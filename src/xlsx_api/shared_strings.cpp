/*
 * Keeps a workbook's shared-string table in memory, writes it out as an sst element, and loads one
 * back with an expat token parser. Entries are de-duplicated by an FNV-1a hash plus a content
 * check. AddString and AddRichString clean and hash their input outside the lock, then both go
 * through addEntry under the writer lock, which either returns an existing index or appends a new
 * entry. Get, Count and WriteTo take the shared lock. InitSharedStrings drives SstParser, whose
 * callbacks pass each finished <si> to AddString or AddRichString, so loaded entries are
 * de-duplicated the same way as added ones.
 */
#include "xlsx_api/shared_strings.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "xlsx_api/numfmt.h"
#include "xlsx_api/utf8.h"
#include "xlsx_api/xmlnode.h"

namespace pelk::xlsx_api {

namespace {

constexpr size_t kMaxChars = 32767;
constexpr size_t kWriteBuffer = 4194304;
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Folds each byte of s into h with FNV-1a (xor, then multiply). Passing an earlier result as h
// continues one hash over several pieces.
uint64_t fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}
// Folds a single byte into h. It is used for flag and separator bytes, so run boundaries and flags
// change the hash input and not only the text.
uint64_t fnvByte(uint64_t h, unsigned char c) { return (h ^ c) * kFnvPrime; }

// Walks s one UTF-8 code point at a time. Each decoded code point or invalid byte counts as one
// character, and the walk stops at kMaxChars: for example, 40000 ASCII bytes come back as their
// first 32767.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < kMaxChars; ++chars) {
    char32_t r;
    size_t w = decodeUtf8(s.data() + i, s.size() - i, &r);
    // A zero width marks an undecodable byte. It becomes U+FFFD and only that one byte is skipped,
    // so decoding resumes at the next byte.
    if (w == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Each control code point below 0x20, other than tab, LF and CR, is replaced by one space.
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') {
      out += ' ';
    } else {
      out.append(s.data() + i, w);
    }
    i += w;
  }
  return out;
}

// Only the texts and the bold, italic, colour and font-name properties enter the hash. Other
// properties and SpacePreserve do not, so sameRuns in addEntry decides whether two entries are
// equal.
uint64_t richHash(const std::vector<Run>& runs) {
  uint64_t h = kFnvOffset;
  for (const Run& r : runs) {
    h = fnv(h, r.Text);
    if (r.Props) {
      if (r.Props->Bold) h = fnvByte(h, 1);
      if (r.Props->Italic) h = fnvByte(h, 2);
      h = fnv(h, r.Props->Color);
      h = fnv(h, r.Props->FontName);
    }
    // A zero byte after every run keeps the run boundaries in the hash input, so runs "ab"+"c" and
    // "a"+"bc" feed different bytes.
    h = fnvByte(h, 0);
  }
  return h;
}

// Two lists are equal when their counts match and each pair of runs has equal text and equal
// optional properties, compared with RunProperties' defaulted ==. An absent Props equals only
// another absent one.
bool sameRuns(const std::vector<Run>& a, const std::vector<Run>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Text != b[i].Text || a[i].Props != b[i].Props) return false;
  }
  return true;
}

// Family, Charset and VertAlign are not checked here, so a caller that needs them must test them
// separately, as onEnd does.
bool propsEmpty(const RunProperties& p) {
  return !p.Bold && !p.Italic && !p.Strike && !p.Underline && p.Color.empty() && p.FontName.empty() &&
         p.FontSize == 0;
}

bool edgeSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !s.empty() && (sp(s.front()) || sp(s.back()));
}

// Emits a <t> element with escaped text. It adds xml:space="preserve" when asked, or when the text
// starts or ends with whitespace.
void appendT(std::string& b, std::string_view text, bool preserve) {
  b += "<t";
  if (preserve || edgeSpace(text)) b += " xml:space=\"preserve\"";
  b += '>';
  escapeText(b, text);
  b += "</t>";
}

// Emits an empty element with one escaped attribute; for example, tag sz, attribute val and value
// 11 give <sz val="11"/>.
void appendAttrTag(std::string& b, std::string_view tag, std::string_view attr, std::string_view v) {
  b += '<';
  b += tag;
  b += ' ';
  b += attr;
  b += "=\"";
  escapeText(b, v);
  b += "\"/>";
}

}  // namespace

SharedStrings::SharedStrings() {
  items.reserve(1000);
  index.reserve(1000);
}

// The caller must hold the writer lock. A hash hit counts only when the kind and the content
// match, and then the old index is returned. Otherwise the entry is appended and the hash is
// pointed at the new index, so a hash shared by two different entries keeps only the later index
// in the map while both entries stay in items.
int64_t SharedStrings::addEntry(SharedString s) {
  auto it = index.find(s.hash);
  if (it != index.end()) {
    const SharedString& old = items[static_cast<size_t>(it->second)];
    if (old.isRich == s.isRich && (s.isRich ? sameRuns(old.runs, s.runs) : old.plain == s.plain)) return it->second;
  }
  auto pos = static_cast<int64_t>(items.size());
  index[s.hash] = pos;
  items.push_back(std::move(s));
  return pos;
}

// Sanitizing and hashing happen before the lock is taken; the Result always holds a value.
Result<int64_t> SharedStrings::AddString(std::string_view text) {
  SharedString s;
  s.plain = sanitize(text);
  s.hash = fnv(kFnvOffset, s.plain);
  std::unique_lock lock(mu);
  return addEntry(std::move(s));
}

int64_t SharedStrings::AddRichString(const std::vector<Run>& runs) {
  // An empty run list adds nothing and yields -1.
  if (runs.empty()) return -1;
  SharedString s;
  s.runs = runs;
  s.isRich = true;
  s.hash = richHash(runs);
  std::unique_lock lock(mu);
  return addEntry(std::move(s));
}

// Returns a copy of the text, and a rich entry's runs are joined without their formatting.
std::pair<std::string, bool> SharedStrings::Get(int64_t i) const {
  std::shared_lock lock(mu);
  if (i < 0 || i >= static_cast<int64_t>(items.size())) return {"", false};
  const SharedString& s = items[static_cast<size_t>(i)];
  if (!s.isRich) return {s.plain, true};
  std::string text;
  for (const Run& r : s.runs) text += r.Text;
  return {text, true};
}

int64_t SharedStrings::Count() const {
  std::shared_lock lock(mu);
  return static_cast<int64_t>(items.size());
}

// Holds the shared lock for the whole write, so adds wait until output finishes. Entries are
// appended to one buffer, which is written whenever it reaches kWriteBuffer after an entry, and
// once more at the end.
Status SharedStrings::WriteTo(common::Output& out) const {
  std::shared_lock lock(mu);
  std::string b;
  // The first reservation is about 64 bytes per entry plus 4096, capped at the flush threshold;
  // for example, 1000 entries reserve 68096 bytes.
  b.reserve(std::min(kWriteBuffer, 4096 + items.size() * 64));
  auto flush = [&](bool force) -> Status {
    // An unforced call writes only once the buffer has reached the threshold, and an empty buffer
    // is never written. The buffer is cleared even when the write fails.
    if (b.empty() || (!force && b.size() < kWriteBuffer)) return Ok();
    auto s = out.Write(b);
    b.clear();
    return s;
  };
  // count and uniqueCount are both the number of stored entries.
  b += fmt::format(
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"{}\" uniqueCount=\"{}\">",
      items.size(), items.size());
  for (const SharedString& s : items) {
    b += "<si>";
    if (!s.isRich) {
      appendT(b, s.plain, s.spacePreserve);
    } else {
      for (const Run& r : s.runs) {
        b += "<r>";
        // An rPr element is written only when Props is present and propsEmpty finds a set
        // property.
        if (r.Props && !propsEmpty(*r.Props)) {
          const RunProperties& p = *r.Props;
          b += "<rPr>";
          if (p.Bold) b += "<b val=\"true\"/>";
          if (p.Italic) b += "<i val=\"true\"/>";
          if (p.Strike) b += "<strike val=\"true\"/>";
          if (p.Underline) b += "<u val=\"true\"/>";
          if (!p.Color.empty()) appendAttrTag(b, "color", "rgb", p.Color);
          if (p.FontSize > 0) appendAttrTag(b, "sz", "val", formatG(p.FontSize));
          if (!p.FontName.empty()) appendAttrTag(b, "rFont", "val", p.FontName);
          if (p.Family > 0) appendAttrTag(b, "family", "val", std::to_string(p.Family));
          if (p.Charset > 0) appendAttrTag(b, "charset", "val", std::to_string(p.Charset));
          if (!p.VertAlign.empty()) appendAttrTag(b, "vertAlign", "val", p.VertAlign);
          b += "</rPr>";
        }
        // A run's text keeps its spaces when either the run's own flag or the entry's flag is set.
        appendT(b, r.Text, r.SpacePreserve || s.spacePreserve);
        b += "</r>";
      }
    }
    b += "</si>";
    // Checking after every entry keeps the buffer near kWriteBuffer plus one entry, and returns at
    // the first write error.
    if (auto st = flush(false); !st) return st;
  }
  b += "</sst>";
  return flush(true);
}

namespace {

// Token-driven reader of sst parts: entries are built as their tokens pass,
// never as a tree.
struct SstParser {
  enum class Where { kOutside, kEntry, kDone };
  SharedStrings* table = nullptr;
  XML_Parser parser = nullptr;
  // onEnd ignores every end tag while this is not kEntry.
  Where where = Where::kOutside;
  // Number of entries finished so far; it serves as the <si> index in error messages.
  int64_t parsed = 0;
  // The entry being read.
  std::vector<Run> runs;
  std::string plain;
  bool plainPreserve = false;
  // The run being read (inRun), its properties (inProps), text collection.
  bool inRun = false, inProps = false, inText = false, textIsRun = false;
  Run run;
  RunProperties props;
  std::string text;

  // Accepts both "space" and "xml:space", since a parser from XML_ParserCreate reports attribute
  // names as written, prefix included.
  static bool isPreserve(const XML_Char** atts) {
    for (const XML_Char** a = atts; *a; a += 2) {
      std::string_view n = a[0];
      if ((n == "space" || n == "xml:space") && std::string_view(a[1]) == "preserve") return true;
    }
    return false;
  }
  // Matches by local name, dropping any prefix, so r:val and val both match; returns null when the
  // attribute is absent.
  static const char* attr(const XML_Char** atts, std::string_view local) {
    for (const XML_Char** a = atts; *a; a += 2) {
      std::string_view n = a[0];
      size_t c = n.find(':');
      if ((c == std::string_view::npos ? n : n.substr(c + 1)) == local) return a[1];
    }
    return nullptr;
  }
  // Strips a prefix from an element name, so prefixed tags such as x:si are recognised.
  static std::string_view local(const XML_Char* name) {
    std::string_view n = name;
    size_t c = n.find(':');
    return c == std::string_view::npos ? n : n.substr(c + 1);
  }

  // hadT is true when a direct <t> of the entry ended it. Runs are used only when no such <t>
  // occurred; otherwise the plain text, possibly empty, is added. Resetting where to kOutside
  // makes onEnd ignore the rest of the entry, including its closing </si>, so the entry is not
  // added twice.
  void finishEntry(bool hadT) {
    if (!runs.empty() && !hadT) {
      table->AddRichString(runs);
    } else {
      (void)table->AddString(plain);
    }
    ++parsed;
    runs.clear();
    plain.clear();
    where = Where::kOutside;
  }

  // Applies one child of <rPr> to props. A flag is true when val is missing or equals true, 1 or
  // on in any case. A number is taken only when the whole string parses; otherwise the field keeps
  // its value.
  void onProp(std::string_view tag, const XML_Char** atts) {
    const char* v = attr(atts, "val");
    auto flag = [&] {
      if (v == nullptr) return true;
      std::string s = v;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s == "true" || s == "1" || s == "on";
    };
    auto integer = [&](int64_t& dst) {
      if (v == nullptr) return;
      char* end = nullptr;
      long long n = std::strtoll(v, &end, 10);
      // For example, "204" sets 204, while "204x" or "" leave dst unchanged.
      if (end != v && *end == '\0') dst = n;
    };
    if (tag == "b") props.Bold = flag();
    else if (tag == "i") props.Italic = flag();
    else if (tag == "u") props.Underline = flag();
    else if (tag == "strike") props.Strike = flag();
    else if (tag == "sz" && v != nullptr) {
      char* end = nullptr;
      double d = std::strtod(v, &end);
      if (end != v && *end == '\0') props.FontSize = d;
    } else if (tag == "color") {
      if (const char* rgb = attr(atts, "rgb")) props.Color = rgb;
    } else if (tag == "rFont" && v != nullptr) props.FontName = v;
    else if (tag == "vertAlign" && v != nullptr) props.VertAlign = v;
    else if (tag == "family") integer(props.Family);
    else if (tag == "charset") integer(props.Charset);
  }

  // Outside an entry only <si> matters. Inside rPr every start tag is handled as a property, so
  // tags there are never taken for structure.
  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* p = static_cast<SstParser*>(ud);
    std::string_view tag = local(name);
    if (p->where == Where::kOutside) {
      if (tag == "si") p->where = Where::kEntry;
      return;
    }
    if (p->inProps) {
      p->onProp(tag, atts);
      return;
    }
    // A nested <r> while a run is open is ignored, so runs never nest. Each new run starts from
    // default properties.
    if (tag == "r" && !p->inRun) {
      p->inRun = true;
      p->run = Run{};
      p->props = RunProperties{};
    } else if (tag == "rPr" && p->inRun) {
      p->inProps = true;
    } else if (tag == "t") {
      p->inText = true;
      p->textIsRun = p->inRun;
      p->text.clear();
      bool keep = isPreserve(atts);
      if (p->inRun) p->run.SpacePreserve = keep;
      else p->plainPreserve = keep;
    }
  }

  static void XMLCALL onEnd(void* ud, const XML_Char* name) {
    auto* p = static_cast<SstParser*>(ud);
    if (p->where != Where::kEntry) return;
    std::string_view tag = local(name);
    if (p->inProps) {
      if (tag == "rPr") p->inProps = false;
      return;
    }
    if (tag == "t" && p->inText) {
      p->inText = false;
      if (p->textIsRun) {
        // A second <t> in the same run would overwrite this text.
        p->run.Text = p->text;
      } else {
        // A text element of the entry itself ends the entry as a plain one.
        p->plain = p->text;
        p->finishEntry(true);
      }
    } else if (tag == "r" && p->inRun) {
      p->inRun = false;
      // Props is set only when some property differs from its default, so an empty <rPr/> yields a
      // run without formatting.
      if (!propsEmpty(p->props) || p->props.Family > 0 || p->props.Charset > 0 || !p->props.VertAlign.empty()) {
        p->run.Props = p->props;
      }
      p->runs.push_back(std::move(p->run));
    } else if (tag == "si") {
      p->finishEntry(false);
    }
  }

  // Expat may deliver one text node in several pieces, so the pieces are appended until </t>.
  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* p = static_cast<SstParser*>(ud);
    if (p->inText) p->text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

// The parser state lives on the stack and points at this table, so entries are added while parsing
// proceeds.
Status SharedStrings::InitSharedStrings(std::string_view part) {
  SstParser p;
  p.table = this;
  p.parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, &SstParser::onStart, &SstParser::onEnd);
  XML_SetCharacterDataHandler(p.parser, &SstParser::onText);
  XML_Status st = XML_STATUS_OK;
  // Feeds the part in pieces of at most 2^30 bytes, because XML_Parse takes an int length, and
  // marks the piece that reaches the end as final. For example, 2.5 GiB is fed as 1, 1 and 0.5
  // GiB.
  while (st == XML_STATUS_OK) {
    size_t n = std::min<size_t>(part.size(), 1u << 30);
    bool last = n == part.size();
    st = XML_Parse(p.parser, part.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    part.remove_prefix(n);
    if (last) break;
  }
  Status result = Ok();
  // An empty part ends the parse like the end of input.
  if (st == XML_STATUS_ERROR && XML_GetErrorCode(p.parser) != XML_ERROR_NO_ELEMENTS) {
    Error cause(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p.parser),
                            XML_ErrorString(XML_GetErrorCode(p.parser))));
    // The state at the error picks the message: inside an <si>, the index given is the number of
    // entries finished before it.
    if (p.where == SstParser::Where::kEntry) {
      result = Fail(Error::Wrap(fmt::format("failed to parse <si> at index {}", p.parsed), cause));
    } else {
      result = Fail(Error::Wrap("xml token error", cause));
    }
  }
  // The parser is freed on every path, after its error details have been read.
  XML_ParserFree(p.parser);
  return result;
}

}  // namespace pelk::xlsx_api
