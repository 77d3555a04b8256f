/*
 * Tests how XML text is parsed into an xmlNode tree by bytesToXMLStruct and written back by
 * XMLStructWriter into a StringOutput. The expected strings fix how namespaces, whitespace,
 * escapes and invalid bytes come out. Other tests build or edit trees directly, covering attribute
 * lookup and editing, the order Walk visits nodes, and how copyAndInsertWithShift and
 * copyAndAppend place copies among their parent's children and re-link parent pointers.
 */
#include <gtest/gtest.h>

#include "xlsx_api/xmlnode.h"

namespace pelk::xlsx_api {
namespace {

// Dereferences the parsed tree directly; EmptyAndBrokenInput shows a node comes back even for
// empty or truncated input. A failed write is recorded as a test failure, but its text is still
// returned so the comparison also reports.
std::string roundTrip(std::string_view xml) {
  auto n = bytesToXMLStruct(xml);
  common::StringOutput out;
  EXPECT_TRUE(XMLStructWriter(*n, out));
  return out.str();
}

// Each case gives exact expected output, and its name is streamed into the failure message so a
// mismatch names the case.
TEST(XmlNode, SerialisationRules) {
  // The writer invents a prefix from the last path segment of an attribute's namespace URI, so
  // this URI yields relationships:id. In the clash case both URIs end in x, so the first gets x
  // and the second gets x_1.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"whitespace between children is gathered once after the start tag",
       "<a xmlns=\"u\"> <b/>\n<c/></a>", "<a xmlns=\"u\"> &#xA;<b></b><c></c></a>"},
      {"descendant declaration after a namespaced attribute",
       "<p xmlns:r=\"http://x/rel\"><q r:id=\"1\" xmlns:r=\"http://x/rel\"/></p>",
       "<p xmlns:r=\"http://x/rel\"><q xmlns:rel=\"http://x/rel\" rel:id=\"1\" xmlns:_xmlns=\"xmlns\" "
       "_xmlns:r=\"http://x/rel\"></q></p>"},
      {"root declaration does not bind a prefix for its attributes",
       "<w xmlns:r=\"" + rel + "\" r:id=\"rId1\"/>",
       "<w xmlns:r=\"" + rel + "\" xmlns:relationships=\"" + rel + "\" relationships:id=\"rId1\"></w>"},
      {"text and attribute escapes",
       "<a v=\"&quot;'&amp;&lt;&gt;&#9;&#10;&#13;\">\"'&amp;&lt;&gt;&#9;</a>",
       "<a v=\"&#34;&#39;&amp;&lt;&gt;&#x9;&#xA;&#xD;\">&#34;&#39;&amp;&lt;&gt;&#x9;</a>"},
      {"CDATA, entities, CR LF and comments", "<a><![CDATA[<x>]]>\r\n<!-- c --><?pi x?>&#x41;</a>",
       "<a>&lt;x&gt;&#xA;A</a>"},
      {"xml prefix maps to the XML namespace", "<t xml:space=\"preserve\">x</t>",
       "<t xml:space=\"preserve\">x</t>"},
      {"undeclared prefix stays as its text", "<a><b u:k=\"1\"/></a>", "<a><b xmlns:u=\"u\" u:k=\"1\"></b></a>"},
      {"nothing after the root is read", "<a>1</a><b>2</b>", "<a>1</a>"},
      {"prefix clash gets a sequence number",
       "<a xmlns:p=\"http://one/x\" xmlns:q=\"http://two/x\"><b p:a=\"1\" q:b=\"2\"/></a>",
       "<a xmlns:p=\"http://one/x\" xmlns:q=\"http://two/x\"><b xmlns:x=\"http://one/x\" x:a=\"1\" "
       "xmlns:x_1=\"http://two/x\" x_1:b=\"2\"></b></a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.name;
}

TEST(XmlNode, InvalidCharactersBecomeReplacement) {
  xmlNode n;
  n.XMLName.Local = "t";
  // The expected output turns each of the first three bad sequences into one U+FFFD, the
  // three-byte sequence after d into three U+FFFD (one per byte), and keeps the final four-byte
  // sequence as it is.
  n.Content = std::string("a\x01" "b\xff" "c\xef\xbf\xbe" "d\xed\xa0\x80" "e\xf0\x9f\x98\x80");
  common::StringOutput out;
  ASSERT_TRUE(XMLStructWriter(n, out));
  EXPECT_EQ(out.str(),
            "<t>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "e\xf0\x9f\x98\x80</t>");
}

// A default node has an empty local name, and the writer falls back to the element name xmlNode
// instead of writing an empty tag.
TEST(XmlNode, EmptyNameIsWrittenAsXmlNode) {
  xmlNode n;
  common::StringOutput out;
  ASSERT_TRUE(XMLStructWriter(n, out));
  EXPECT_EQ(out.str(), "<xmlNode></xmlNode>");
}

// All five attributes are kept in source order. An xmlns:w declaration gets Space "xmlns", the
// default declaration gets an empty Space with Local "xmlns", r:id gets the declared URI, and the
// undeclared u keeps its prefix text.
TEST(XmlNode, ParseShape) {
  auto n = bytesToXMLStruct(
      "<w:root xmlns:w=\"http://w\" xmlns=\"http://d\" xmlns:r=\"http://r/relationships\" r:id=\"7\" "
      "u:x=\"1\"><w:kid>text</w:kid>tail</w:root>");
  EXPECT_EQ(n->XMLName.Local, "root");
  EXPECT_EQ(n->XMLName.Space, "");
  ASSERT_EQ(n->Attrs.size(), 5u);
  EXPECT_EQ(n->Attrs[0].Name.Space, "xmlns");
  EXPECT_EQ(n->Attrs[0].Name.Local, "w");
  EXPECT_EQ(n->Attrs[1].Name.Space, "");
  EXPECT_EQ(n->Attrs[1].Name.Local, "xmlns");
  EXPECT_EQ(n->Attrs[3].Name.Space, "http://r/relationships");
  EXPECT_EQ(n->Attrs[4].Name.Space, "u");
  EXPECT_EQ(n->Attr("id"), "7");  // look-ups ignore namespaces
  EXPECT_EQ(n->Attr("missing"), "");
  EXPECT_EQ(n->Content, "tail");
  ASSERT_EQ(n->Nodes.size(), 1u);
  // Parsed children point back to their owning node through parent.
  EXPECT_EQ(n->Nodes[0]->parent, n.get());
  EXPECT_EQ(Tag(n->Nodes[0].get()), "kid");
  // Tag accepts a null pointer and returns a placeholder instead of crashing.
  EXPECT_EQ(Tag(nullptr), "(nil)");
}

// Empty input yields an empty node rather than null. Truncated input keeps the elements completed
// before the break.
TEST(XmlNode, EmptyAndBrokenInput) {
  auto empty = bytesToXMLStruct("");
  EXPECT_EQ(empty->Tag(), "");
  EXPECT_TRUE(empty->Nodes.empty());
  auto partial = bytesToXMLStruct("<a><b>x</b><c>");  // the tree read so far is kept
  EXPECT_EQ(partial->Tag(), "a");
  ASSERT_GE(partial->Nodes.size(), 1u);
  EXPECT_EQ(partial->Nodes[0]->Content, "x");
}

TEST(XmlNode, AttrEditing) {
  auto n = bytesToXMLStruct("<a r:id=\"1\" xmlns:r=\"http://r\" id=\"2\"/>");
  // Attribute matching ignores namespaces, so both r:id at index 0 and the plain id at index 2
  // become 9.
  n->SetAttr("id", "9");
  EXPECT_EQ(n->Attrs[0].Value, "9");
  EXPECT_EQ(n->Attrs[2].Value, "9");
  // SetAttr appends when no attribute matches. AddAttr appends even when the name already exists,
  // giving two "new" entries.
  n->SetAttr("new", "x");
  n->AddAttr("new", "y");
  ASSERT_EQ(n->Attrs.size(), 5u);
  EXPECT_EQ(n->Attrs[3].Value, "x");
  EXPECT_EQ(n->Attrs[4].Value, "y");
}

TEST(XmlNode, WalkCopyAndInsert) {
  auto root = bytesToXMLStruct("<r><a><x/></a><b/></r>");
  std::string order;
  // Visits descendants depth first, parent before children, and skips the node passed in, so r
  // itself is absent from "axb".
  Walk(*root, [&](xmlNode& n) { order += n.Tag(); });
  EXPECT_EQ(order, "axb");

  xmlNode& a = *root->Nodes[0];
  // The copy of the child at index 0 lands at index 0 + 1. Its own children are re-parented to the
  // copy, not left pointing at a.
  auto c = copyAndInsertWithShift(a, 1);
  ASSERT_TRUE(c);
  ASSERT_EQ(root->Nodes.size(), 3u);
  EXPECT_EQ(root->Nodes[1].get(), *c);
  EXPECT_EQ((*c)->parent, root.get());
  EXPECT_EQ((*c)->Nodes[0]->parent, *c);

  // The source index 0 plus shift 5 is past the end of the three children, so no copy is made and
  // the error text carries both numbers.
  auto bad = copyAndInsertWithShift(a, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "copy row with id = 0 and shift = 5 out of range in rows array");

  std::unique_ptr<xmlNode> detached;
  // With no parent to insert into, the copy is handed to the out-parameter and the tree keeps its
  // three children.
  auto lone = copyAndInsertWithShift(*root, 1, &detached);  // a root has no parent
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone, detached.get());
  EXPECT_EQ(root->Nodes.size(), 3u);
  // The copy goes after the last child of the same parent, and the returned pointer is that new
  // last child.
  xmlNode* appended = copyAndAppend(*root->Nodes[2]);
  ASSERT_EQ(root->Nodes.size(), 4u);
  EXPECT_EQ(appended, root->Nodes[3].get());
}

}  // namespace
}  // namespace pelk::xlsx_api
