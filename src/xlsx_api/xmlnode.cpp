/*
 * Turns XML bytes into xmlNode trees and back. bytesToXMLStruct feeds Expat, whose TreeBuilder
 * callbacks build elements, resolve attribute prefixes to namespace URIs from the declarations in
 * scope and stop after the root; element prefixes are then cleared. XMLStructWriter prints a tree
 * through Printer, which buffers output, declares a made-up prefix for each attribute namespace it
 * meets and releases it at the end of that element, while escapeText makes values printable. Other
 * helpers get and set attributes by local name, walk trees and copy nodes beside the original.
 */
#include "xlsx_api/xmlnode.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "logger/logger.h"
#include "xlsx_api/utf8.h"

namespace pelk::xlsx_api {

namespace {

// Reading maps the xml prefix to this URI, and printing maps it back without a declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Splits a qualified name at its first colon, as long as both sides are
// non-empty; otherwise the whole text is the local name.
xmlName splitName(std::string_view q) {
  size_t i = q.find(':');
  // "r:id" gives prefix r and local id; ":a" and "a:" keep the whole text as the local name.
  if (i == std::string_view::npos || i == 0 || i + 1 >= q.size()) return {"", std::string(q)};
  return {std::string(q.substr(0, i)), std::string(q.substr(i + 1))};
}

// Builds the tree from Expat callbacks.  Expat runs without its own namespace
// processing because that would hide the namespace declarations, whose place
// among the attributes is kept; prefixes are resolved here instead.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  std::unique_ptr<xmlNode> root;
  xmlNode* cur = nullptr;
  // Prefix bindings, innermost last; each element records how many it added.
  std::vector<std::pair<std::string, std::string>> bindings;
  // Each entry is the bindings size when an open element started, so onEnd drops exactly what that
  // element added.
  std::vector<size_t> marks;
  bool done = false;

  std::string resolve(const std::string& prefix) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return prefix;  // undeclared prefixes stay as written
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (b->done) return;
    auto node = std::make_unique<xmlNode>();
    node->XMLName = splitName(name);
    // Declarations are bound before attributes are resolved, so one applies to attributes on its
    // own element.
    b->marks.push_back(b->bindings.size());
    for (const XML_Char** a = atts; *a; a += 2) {
      xmlName n = splitName(a[0]);
      // Only prefixed declarations bind; a default xmlns attribute has an empty space and stays a
      // plain attribute.
      if (n.Space == "xmlns") b->bindings.emplace_back(n.Local, a[1]);
      node->Attrs.push_back({std::move(n), a[1]});
    }
    for (xmlAttr& a : node->Attrs) {
      if (a.Name.Space.empty() || a.Name.Space == "xmlns") continue;
      a.Name.Space = a.Name.Space == "xml" ? std::string(kXmlNamespace) : b->resolve(a.Name.Space);
    }
    xmlNode* raw = node.get();
    if (b->cur == nullptr) {
      b->root = std::move(node);
    } else {
      raw->parent = b->cur;
      b->cur->Nodes.push_back(std::move(node));
    }
    b->cur = raw;
  }

  static void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<TreeBuilder*>(ud);
    if (b->done) return;
    b->bindings.resize(b->marks.back());
    b->marks.pop_back();
    b->cur = b->cur->parent;
    if (b->cur == nullptr) {
      // Nothing after the root element is read.
      b->done = true;
      // A non-resumable stop makes XML_Parse report an error, which bytesToXMLStruct ignores once
      // done is set.
      XML_StopParser(b->parser, XML_FALSE);
    }
  }

  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<TreeBuilder*>(ud);
    // Text may arrive in several calls; all text of an element, even between its children, is
    // joined in Content.
    if (b->cur != nullptr && !b->done) b->cur->Content.append(s, static_cast<size_t>(len));
  }
};

// Also resets every parent pointer, which repairs the links after nodes are moved.
void clearSpacesAndLink(xmlNode& n) {
  n.XMLName.Space.clear();
  for (auto& c : n.Nodes) {
    if (!c) continue;
    c->parent = &n;
    clearSpacesAndLink(*c);
  }
}

// Serialisation state: the attribute prefixes made up so far, per element.
class Printer {
 public:
  explicit Printer(common::Output& out) : out_(out) { buf_.reserve(kFlushAt + 1024); }

  Status Node(const xmlNode& n) {
    // An element without a local name prints as xmlNode; its text is always written before its
    // children.
    const std::string& name = n.XMLName.Local.empty() ? kAnon : n.XMLName.Local;
    buf_ += '<';
    buf_ += name;
    size_t mark = made_.size();
    for (const xmlAttr& a : n.Attrs) {
      if (a.Name.Local.empty()) continue;
      buf_ += ' ';
      if (!a.Name.Space.empty()) {
        // prefixFor may first append an xmlns declaration ending in a space, placing it just
        // before the attribute that uses it.
        buf_ += prefixFor(a.Name.Space);
        buf_ += ':';
      }
      buf_ += a.Name.Local;
      buf_ += "=\"";
      escapeText(buf_, a.Value);
      buf_ += '"';
    }
    buf_ += '>';
    escapeText(buf_, n.Content);
    // Flushes only between elements, so one large element can grow the buffer past kFlushAt.
    if (auto s = maybeFlush(); !s) return s;
    for (const auto& c : n.Nodes) {
      if (!c) continue;
      if (auto s = Node(*c); !s) return s;
    }
    buf_ += "</";
    buf_ += name;
    buf_ += '>';
    // Prefixes made on this element end with it.
    while (made_.size() > mark) {
      prefixOf_.erase(nsOf_[made_.back()]);
      nsOf_.erase(made_.back());
      made_.pop_back();
    }
    return maybeFlush();
  }

  // Must follow the last Node call, or the buffered tail is never written.
  Status Finish() {
    if (buf_.empty()) return Ok();
    auto s = out_.Write(buf_);
    buf_.clear();
    return s;
  }

 private:
  static constexpr size_t kFlushAt = 4096;
  inline static const std::string kAnon = "xmlNode";

  Status maybeFlush() { return buf_.size() >= kFlushAt ? Finish() : Ok(); }

  static bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isName(std::string_view s) {
    if (s.empty() || !isNameStart(s[0])) return false;
    for (char c : s) {
      if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
  }

  // A prefix in scope is reused; otherwise the last path segment is taken: "a/b/rel/" gives rel,
  // non-names give "_", and xml in any case gets a leading underscore.
  std::string prefixFor(const std::string& ns) {
    if (auto it = prefixOf_.find(ns); it != prefixOf_.end()) return it->second;
    if (ns == kXmlNamespace) return "xml";
    std::string prefix = ns;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (size_t i = prefix.rfind('/'); i != std::string::npos) prefix = prefix.substr(i + 1);
    if (prefix.empty() || !isName(prefix) || prefix.find(':') != std::string::npos) prefix = "_";
    if (prefix.size() >= 3 && (prefix[0] | 0x20) == 'x' && (prefix[1] | 0x20) == 'm' && (prefix[2] | 0x20) == 'l') {
      prefix = "_" + prefix;
    }
    // Clashes get a suffix from a counter shared by the whole printout: a second rel becomes
    // rel_1.
    if (nsOf_.count(prefix) != 0) {
      for (++seq_;; ++seq_) {
        std::string id = prefix + "_" + std::to_string(seq_);
        if (nsOf_.count(id) == 0) {
          prefix = id;
          break;
        }
      }
    }
    prefixOf_[ns] = prefix;
    nsOf_[prefix] = ns;
    made_.push_back(prefix);
    buf_ += "xmlns:";
    buf_ += prefix;
    buf_ += "=\"";
    escapeText(buf_, ns);
    buf_ += "\" ";
    return prefix;
  }

  common::Output& out_;
  std::string buf_;
  std::map<std::string, std::string> prefixOf_;  // namespace -> prefix
  std::map<std::string, std::string> nsOf_;      // prefix -> namespace
  std::vector<std::string> made_;
  int seq_ = 0;
};

}  // namespace

// The namespace is ignored and the first match wins; absent reads as empty, like an empty value.
std::string xmlNode::Attr(std::string_view local) const {
  for (const xmlAttr& a : Attrs) {
    if (a.Name.Local == local) return a.Value;
  }
  return "";
}

void xmlNode::SetAttr(std::string_view local, std::string_view value) {
  // Every attribute with that local name, in any namespace, is updated; an unprefixed one is added
  // only when none exists.
  bool found = false;
  for (xmlAttr& a : Attrs) {
    if (a.Name.Local == local) {
      a.Value = std::string(value);
      found = true;
    }
  }
  if (!found) AddAttr(local, value);
}

void xmlNode::AddAttr(std::string_view local, std::string_view value) {
  Attrs.push_back({{"", std::string(local)}, std::string(value)});
}

std::string Tag(const xmlNode* n) { return n == nullptr ? "(nil)" : n->XMLName.Local; }

std::unique_ptr<xmlNode> bytesToXMLStruct(std::string_view data) {
  // Empty input gives an empty node without a log; callers never get null.
  if (data.empty()) return std::make_unique<xmlNode>();
  TreeBuilder b;
  b.parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &TreeBuilder::onStart, &TreeBuilder::onEnd);
  XML_SetCharacterDataHandler(b.parser, &TreeBuilder::onText);
  XML_Status st = XML_STATUS_OK;
  // Expat takes int lengths; feed large parts in slices.
  while (st == XML_STATUS_OK) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    bool last = n == data.size();
    st = XML_Parse(b.parser, data.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    data.remove_prefix(n);
    if (last) break;
  }
  // done tells a stop after the root from a syntax error; errors are logged, and the tree built so
  // far is still returned.
  if (st == XML_STATUS_ERROR && !b.done) {
    std::string msg = fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(b.parser),
                                  XML_ErrorString(XML_GetErrorCode(b.parser)));
    logger::Error("error bytesToXMLStruct:", {{"error", msg}});
  } else if (!b.done && b.root == nullptr) {
    logger::Error("error bytesToXMLStruct:", {{"error", "EOF"}});
  }
  XML_ParserFree(b.parser);
  if (!b.root) return std::make_unique<xmlNode>();
  clearSpacesAndLink(*b.root);
  return std::move(b.root);
}

Status XMLStructWriter(xmlNode& node, common::Output& out) {
  // Declarations on this node become plain "xmlns:p" names so they print verbatim; this changes
  // the tree, and a second call has nothing to rename.
  for (xmlAttr& a : node.Attrs) {
    if (a.Name.Space == "xmlns") {
      a.Name.Local = "xmlns:" + a.Name.Local;
      a.Name.Space.clear();
    }
  }
  Printer p(out);
  if (auto s = p.Node(node); !s) return s;
  return p.Finish();
}

void Walk(xmlNode& n, const std::function<void(xmlNode&)>& visit) {
  // Pre-order; the count is taken first, so children appended during a visit are skipped.
  size_t count = n.Nodes.size();
  for (size_t i = 0; i < count && i < n.Nodes.size(); ++i) {
    xmlNode* c = n.Nodes[i].get();
    if (c == nullptr) continue;
    visit(*c);
    if (!c->Nodes.empty()) Walk(*c, visit);
  }
}

std::unique_ptr<xmlNode> copy(const xmlNode& n) {
  // The copy keeps the original's parent without being in its Nodes; copied children point at
  // their new holder, and null children are dropped.
  auto c = std::make_unique<xmlNode>();
  c->XMLName = n.XMLName;
  c->Attrs = n.Attrs;
  c->Content = n.Content;
  c->parent = n.parent;
  for (const auto& child : n.Nodes) {
    if (!child) continue;
    auto cc = copy(*child);
    cc->parent = c.get();
    c->Nodes.push_back(std::move(cc));
  }
  return c;
}

Result<xmlNode*> copyAndInsertWithShift(xmlNode& n, int shift, std::unique_ptr<xmlNode>* detached) {
  auto c = copy(n);
  xmlNode* raw = c.get();
  xmlNode* p = n.parent;
  long pos = -1;
  if (p != nullptr) {
    for (size_t i = 0; i < p->Nodes.size(); ++i) {
      if (p->Nodes[i].get() == &n) pos = static_cast<long>(i);
    }
  }
  if (pos < 0) {
    // Without a parent holding n, the copy goes to detached, or is dropped and a null pointer is
    // returned as success.
    if (detached == nullptr) return nullptr;
    *detached = std::move(c);
    return raw;
  }
  // Shift 0 inserts before n, 1 after: n at 2 with shift 1 lands at 3; positions 0 to size are
  // accepted.
  long at = pos + shift;
  if (at < 0 || at > static_cast<long>(p->Nodes.size())) {
    return Fail(fmt::format("copy row with id = {} and shift = {} out of range in rows array", pos, shift));
  }
  p->Nodes.insert(p->Nodes.begin() + at, std::move(c));
  // Relinks the whole parent subtree and clears element prefixes there too.
  clearSpacesAndLink(*p);  // sets parent references again
  return raw;
}

xmlNode* copyAndAppend(xmlNode& n) {
  auto r = copyAndInsertWithShift(n, 1);
  if (!r) {
    logger::Error("Query failed:", {{"error", r.error().Text()}});
    return nullptr;
  }
  return *r;
}

void escapeText(std::string& out, std::string_view s) {
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    size_t width = 1;
    if (c >= 0x80) {
      char32_t r = 0;
      width = decodeUtf8(s.data() + i, n - i, &r);
      if (width == 0) {
        width = 1;
        // An invalid lead byte is replaced alone and scanning resumes at the next byte; FFFE and
        // FFFF are replaced whole.
        esc = "\xEF\xBF\xBD";
      } else if (r == 0xFFFE || r == 0xFFFF) {
        esc = "\xEF\xBF\xBD";
      }
    } else if (c >= 0x20 && c != '"' && c != '\'' && c != '&' && c != '<' && c != '>') {
      ++i;
      continue;
    } else {
      switch (c) {
        case '"': esc = "&#34;"; break;
        case '\'': esc = "&#39;"; break;
        case '&': esc = "&amp;"; break;
        case '<': esc = "&lt;"; break;
        case '>': esc = "&gt;"; break;
        // Written as references so they survive attribute value normalisation.
        case '\t': esc = "&#x9;"; break;
        case '\n': esc = "&#xA;"; break;
        case '\r': esc = "&#xD;"; break;
        // Other control bytes, including NUL, get the same three-byte replacement.
        default: esc = "\xEF\xBF\xBD"; break;
      }
    }
    if (esc != nullptr) {
      out.append(s.data() + start, i - start);
      out += esc;
      start = i + width;
    }
    i += width;
  }
  out.append(s.data() + start, n - start);
}

}  // namespace pelk::xlsx_api
