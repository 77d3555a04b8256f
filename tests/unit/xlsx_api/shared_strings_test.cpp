/*
 * Tests the shared-string table of a workbook. Entries are added as plain text or as runs with
 * formatting, stored once per distinct content and addressed by index. The table is written out as
 * the <sst> XML part and can be loaded back from such a part. Adding text sanitises and truncates
 * it, and reading merges duplicate entries. When a parse fails, the entries read before the
 * failure are kept.
 */
#include <gtest/gtest.h>

#include "xlsx_api/shared_strings.h"

namespace pelk::xlsx_api {
namespace {

// Serialises the table to a string. A failed WriteTo fails the calling test, but whatever was
// written is still returned.
std::string written(const SharedStrings& t) {
  common::StringOutput out;
  EXPECT_TRUE(t.WriteTo(out));
  return out.str();
}

// The opening tag of the part up to its count attributes, shared by the expected outputs below.
constexpr const char* kSst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" ";

TEST(SharedStrings, AddDeduplicatesAndSanitises) {
  SharedStrings t;
  EXPECT_EQ(*t.AddString("a"), 0);
  EXPECT_EQ(*t.AddString("b"), 1);
  // Adding text already present returns its first index and does not grow the table, so two adds
  // leave Count at 2.
  EXPECT_EQ(*t.AddString("a"), 0);
  EXPECT_EQ(t.Count(), 2);

  // Control characters other than tab, LF and CR become spaces, and an invalid byte is replaced by
  // the bytes shown. Text is cut at 32767 characters: 40000 'q' keep 32767, and with a two-byte
  // character in front the cap counts that character as one, leaving 32766 'q'.
  struct Case {
    std::string in, stored;
  } cases[] = {
      {std::string("x\x01y\tz\n\r"), std::string("x y\tz\n\r")},
      {std::string("bad\xff"), "bad\xEF\xBF\xBD"},
      {std::string(40000, 'q'), std::string(32767, 'q')},
      {"\xc3\xa9" + std::string(32767, 'q'), "\xc3\xa9" + std::string(32766, 'q')},
  };
  for (const auto& c : cases) {
    auto i = t.AddString(c.in);
    ASSERT_TRUE(i);
    // Compared as a bool: a failure must not print 40000 characters.
    EXPECT_TRUE(t.Get(*i).first == c.stored) << c.in.size();
  }
  // An out-of-range index, whether negative or equal to Count, gives an empty string and false.
  EXPECT_EQ(t.Get(-1), std::make_pair(std::string(), false));
  EXPECT_EQ(t.Get(t.Count()), std::make_pair(std::string(), false));
}

TEST(SharedStrings, RichEntries) {
  SharedStrings t;
  // An empty run list is not stored: it returns -1 and Count stays 0.
  EXPECT_EQ(t.AddRichString({}), -1);
  EXPECT_EQ(t.Count(), 0);
  RunProperties bold;
  bold.Bold = true;
  RunProperties struck = bold;
  struck.Strike = true;  // not hashed, but compared
  std::vector<xlsx_api::Run> a = {{"x", bold, false}, {"y", std::nullopt, false}};
  std::vector<xlsx_api::Run> b = {{"x", struck, false}, {"y", std::nullopt, false}};
  EXPECT_EQ(t.AddRichString(a), 0);
  EXPECT_EQ(t.AddRichString(a), 0);
  // Because a and b can land in the same hash bucket, only the full comparison keeps them apart,
  // so b gets its own index 1.
  EXPECT_EQ(t.AddRichString(b), 1);
  EXPECT_EQ(*t.AddString("xy"), 2);  // a plain entry never equals a rich one
  // Get on a rich entry returns the text of its runs joined: "x" + "y".
  EXPECT_EQ(t.Get(0).first, "xy");
}

TEST(SharedStrings, WriteRules) {
  SharedStrings empty;
  // An empty table still writes a complete part with both counts at zero.
  EXPECT_EQ(written(empty), std::string(kSst) + "count=\"0\" uniqueCount=\"0\"></sst>");

  SharedStrings t;
  (void)t.AddString(" x");
  (void)t.AddString("x");
  (void)t.AddString("a\nb<");
  RunProperties family;
  family.Family = 2;
  RunProperties full;
  full.Bold = full.Italic = full.Strike = full.Underline = true;
  full.Color = "FF0000";
  full.FontSize = 10.5;
  full.FontName = "Arial";
  full.Family = 2;
  full.Charset = 204;
  full.VertAlign = "superscript";
  RunProperties big;
  big.FontSize = 1e6;
  // The first run, with only Family set, writes no <rPr> at all. The true flag on the third run
  // forces xml:space="preserve" even for "h". A font size of 1e6 is written as 1e+06.
  t.AddRichString({{"f", family, false}, {"g ", full, false}, {"h", big, true}});
  EXPECT_EQ(written(t), std::string(kSst) +
                            "count=\"4\" uniqueCount=\"4\">"
                            "<si><t xml:space=\"preserve\"> x</t></si>"
                            "<si><t>x</t></si>"
                            "<si><t>a&#xA;b&lt;</t></si>"
                            "<si><r><t>f</t></r>"
                            "<r><rPr><b val=\"true\"/><i val=\"true\"/><strike val=\"true\"/><u val=\"true\"/>"
                            "<color rgb=\"FF0000\"/><sz val=\"10.5\"/><rFont val=\"Arial\"/><family val=\"2\"/>"
                            "<charset val=\"204\"/><vertAlign val=\"superscript\"/></rPr>"
                            "<t xml:space=\"preserve\">g </t></r>"
                            "<r><rPr><sz val=\"1e+06\"/></rPr><t xml:space=\"preserve\">h</t></r></si></sst>");
}

TEST(SharedStrings, ParseEntries) {
  SharedStrings t;
  std::string part =
      "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>one</t></si>"
      "<si><r><rPr><b/><i val=\"0\"/><sz val=\"11\"/><family val=\"2\"/></rPr><t xml:space=\"preserve\">two </t></r>"
      "<r><t>three</t></r></si>"
      "<si><t>one</t></si>"
      "<si><r><t>run</t></r><t>plain wins</t></si>"
      "<si></si>"
      "<si><t>bell</t><rPh><t>ignored</t></rPh></si>"
      "</sst>";
  ASSERT_TRUE(t.InitSharedStrings(part));
  ASSERT_EQ(t.Count(), 5);  // the second "one" merges with the first
  EXPECT_EQ(t.Get(0).first, "one");
  // A rich entry read back joins its runs for Get: "two " + "three".
  EXPECT_EQ(t.Get(1).first, "two three");
  // When an <si> has both runs and a plain <t>, only the plain text is kept.
  EXPECT_EQ(t.Get(2).first, "plain wins");
  EXPECT_EQ(t.Get(3).first, "");
  // Text inside <rPh> is not part of the entry.
  EXPECT_EQ(t.Get(4).first, "bell");
  std::string out = written(t);
  // Parsed run properties are written back in a normal form: <b/> becomes val="true", i val="0" is
  // dropped, and size and family are kept.
  EXPECT_NE(out.find("<r><rPr><b val=\"true\"/><sz val=\"11\"/><family val=\"2\"/></rPr>"
                     "<t xml:space=\"preserve\">two </t></r><r><t>three</t></r>"),
            std::string::npos)
      << out;
}

// Each case gives the leading error text and how many entries remain. An empty part is not an
// error and leaves the table empty. A break inside the second <si> keeps 1 entry, while a token
// error after it keeps 2.
TEST(SharedStrings, ParseErrors) {
  struct Case {
    std::string part, prefix;
    int64_t kept;
  } cases[] = {
      {"<sst><si><t>a</t></si><si><r><t>b</t></x></si></sst>", "failed to parse <si> at index 1: ", 1},
      {"<sst><si><t>a</t></si><si><t>b</t></sst>", "xml token error: ", 2},
      {"<sst><si><t>a</t></si></x>", "xml token error: ", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SharedStrings t;
    Status s = t.InitSharedStrings(c.part);
    if (c.prefix.empty()) {
      EXPECT_TRUE(s) << c.part;
    } else {
      ASSERT_FALSE(s) << c.part;
      EXPECT_EQ(s.error().Text().rfind(c.prefix, 0), 0u) << s.error().Text();
    }
    EXPECT_EQ(t.Count(), c.kept) << c.part;
  }
}

}  // namespace
}  // namespace pelk::xlsx_api
