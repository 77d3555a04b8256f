// The XLSX engine's generic XML element tree.
//
// Every package part that the engine edits is held as a tree of xmlNode; the
// parse and serialisation rules below decide the exact bytes of the exported
// worksheet, so they are part of the contract:
//  - parsing keeps attributes in document order (namespace declarations
//    included), gathers all character data directly inside an element into
//    its Content, drops comments and processing instructions, and clears the
//    namespace of element names (only local names count);
//  - serialising never uses the short empty-element form, adds no white
//    space, escapes text and attribute values alike (&#34; &#39; &amp; &lt;
//    &gt; &#x9; &#xA; &#xD;, characters outside the XML range as U+FFFD) and
//    gives namespaced attributes a prefix declared on the spot.
// A tree owns its children; `parent` is a back reference.  A tree is used by
// one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "misc/result.h"

namespace pelk::xlsx_api {

struct xmlName {
  std::string Space;
  std::string Local;
};

struct xmlAttr {
  xmlName Name;
  std::string Value;
};

struct xmlNode {
  xmlName XMLName;
  std::vector<xmlAttr> Attrs;
  std::string Content;
  std::vector<std::unique_ptr<xmlNode>> Nodes;  // an entry may be null
  xmlNode* parent = nullptr;
  bool isDeleted = false;

  // The local name; "(nil)" for an absent node (see the free function).
  std::string Tag() const { return XMLName.Local; }
  // Value of the first attribute with this local name in any namespace, or "".
  std::string Attr(std::string_view local) const;
  // Replaces every attribute with this local name, or appends one.
  void SetAttr(std::string_view local, std::string_view value);
  // Always appends an attribute without namespace.
  void AddAttr(std::string_view local, std::string_view value);
};

// "(nil)" for nullptr, else the node's local name.
std::string Tag(const xmlNode* n);

// The XML declaration written in front of re-serialised parts (55 bytes).
inline constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Parses `data` into a new tree; never returns null.  A parse error (other
// than empty input) is logged as "error bytesToXMLStruct:" and the partly
// filled tree is returned.
std::unique_ptr<xmlNode> bytesToXMLStruct(std::string_view data);

// Writes `node` and its subtree without a declaration.  Namespace
// declarations of `node` itself are rewritten in place to plain "xmlns:p"
// attributes first.  Returns the output's write error.
Status XMLStructWriter(xmlNode& node, common::Output& out);

// Visits every descendant of `n` in document order (not `n` itself).
void Walk(xmlNode& n, const std::function<void(xmlNode&)>& visit);

// A deep copy of `n`; it shares `n`'s parent but is not inserted anywhere.
std::unique_ptr<xmlNode> copy(const xmlNode& n);

// Inserts a copy of `n` into its parent's children at n's position plus
// `shift`, and returns the copy (owned by the parent).  Without a parent (or
// when n is not among its children) the copy is not inserted: it is handed to
// `*detached` when given (and returned), else dropped (nullptr returned).  A
// target past the end gives
// "copy row with id = %d and shift = %d out of range in rows array".
Result<xmlNode*> copyAndInsertWithShift(xmlNode& n, int shift, std::unique_ptr<xmlNode>* detached = nullptr);
// copyAndInsertWithShift with shift 1; an error is logged as "Query failed:"
// and gives nullptr.
xmlNode* copyAndAppend(xmlNode& n);

// Appends the escaped form of `s` (text and attribute values alike).
void escapeText(std::string& out, std::string_view s);

}  // namespace pelk::xlsx_api
