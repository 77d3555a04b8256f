/*
 * Tests ParseMultipart, which splits a body on a boundary into text values and files grouped by
 * field name. The cases cover delimiter and header rules, file names, malformed bodies, the part,
 * header and memory limits, and files that spill past the memory budget and are read back through
 * Read().
 */
#include "rpc/multipart_form.h"
#include "scoped_tmpdir.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace pelk::rpc {
namespace {

// Turns each \n into \r\n so the readable literals become CRLF lines. The binary part is appended
// outside this call so its bytes stay exactly as written.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Trailing spaces after --XB still make a delimiter, but a line that continues with other text is
// content, so the first file keeps "line one\r\n--XBnot a delimiter". A file name keeps only its
// last path segment. An indented header line continues the previous one. Parts without a name, or
// not form-data, are dropped. filename="" makes a plain value. Repeated names collect values in
// order.
TEST(ParseMultipart, ValuesAndFiles) {
  std::string body = crlf(
      "preamble to skip\n"
      "--XB\n"
      "Content-Disposition: form-data; name=\"x\"\n"
      "\n"
      "first\n"
      "--XB  \n"
      "content-disposition: form-data; name=\"f\"; filename=\"../../etc/passwd\"\n"
      "Content-Type: text/plain\n"
      "\n"
      "line one\n"
      "--XBnot a delimiter\n"
      "--XB\n"
      "Content-Disposition: form-data; name=\"x\"\n"
      "\n"
      "\n"
      "--XB\n"
      "Content-Disposition: form-data;\n"
      "  name=\"f\"; filename=\"b.bin\"\n"
      "\n") +
      std::string("\0\xff\r\n", 4) + crlf("\n--XB\n"
      "Content-Disposition: form-data; filename=\"noname.txt\"\n"
      "\n"
      "dropped\n"
      "--XB\n"
      "Content-Disposition: attachment; name=\"att\"\n"
      "\n"
      "dropped too\n"
      "--XB\n"
      "Content-Disposition: form-data; name=\"e\"; filename=\"\"\n"
      "\n"
      "empty file name is a value\n"
      "--XB--\n"
      "epilogue\n");
  auto form = ParseMultipart(body, "XB");
  ASSERT_TRUE(form) << form.error().Text();
  using V = std::vector<std::string>;
  EXPECT_EQ(form->values, (std::map<std::string, V>{{"x", V{"first", ""}}, {"e", V{"empty file name is a value"}}}));
  ASSERT_EQ(form->files.size(), 1u);
  const auto& f = form->files.at("f");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].FileName, "passwd");
  EXPECT_EQ(f[0].MimeType, "text/plain");
  EXPECT_EQ(*f[0].Read(), "line one\r\n--XBnot a delimiter");
  EXPECT_EQ(f[1].FileName, "b.bin");
  EXPECT_EQ(f[1].MimeType, "");
  EXPECT_EQ(*f[1].Read(), std::string("\0\xff\r\n", 4));
}

// Bare \n line endings are accepted, and the close delimiter needs no line break after it.
TEST(ParseMultipart, BareLineFeeds) {
  auto form = ParseMultipart("--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b--", "b");
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(form->values.at("a"), std::vector<std::string>{"1"});
}

// A body holding only the close delimiter is valid and yields no values.
TEST(ParseMultipart, OnlyCloseDelimiter) {
  auto form = ParseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->values.empty());
}

TEST(ParseMultipart, MalformedBodies) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv";
  struct Case {
    std::string body;
    std::string boundary;
  } cases[] = {
      {"", "b"},
      {"no delimiter at all", "b"},
      {part, "b"},                                            // no close delimiter
      {part + "\r\n--c--", "b"},                              // another boundary
      {"--b\r\nContent-Disposition", "b"},                    // headers cut short
      {"--b\r\nno colon here\r\n\r\nv\r\n--b--", "b"},        // malformed header line
      {"--b\r\n  folded first\r\n\r\nv\r\n--b--", "b"},       // continuation without a header
      {part + "\r\n--b--", ""},                               // empty boundary
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseMultipart(c.body, c.boundary)) << c.body;
  }
}

// Four parts pass maxParts 4 and fail at 3. Each part has one header, so maxHeaders 3 failing on
// four parts shows headers are counted across the whole message. The four values are one byte
// each: a budget of 2 plus 2 holds them, 2 plus 1 does not.
TEST(ParseMultipart, Limits) {
  std::string many;
  for (int i = 0; i < 4; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  many += "--b--";
  EXPECT_TRUE(ParseMultipart(many, "b", {.maxParts = 4}));
  auto parts = ParseMultipart(many, "b", {.maxParts = 3});
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Text(), "multipart: message too large");
  EXPECT_FALSE(ParseMultipart(many, "b", {.maxHeaders = 3}));
  // Text fields may use the file budget plus the extra allowance, no more.
  EXPECT_TRUE(ParseMultipart(many, "b", {.maxMemory = 2, .maxValueExtra = 2}));
  EXPECT_FALSE(ParseMultipart(many, "b", {.maxMemory = 2, .maxValueExtra = 1}));
}

// With a 10-byte budget the 4-byte file stays in memory and the 100-byte file spills. The spill
// directory shows no entries while the form exists or after it is destroyed.
TEST(ParseMultipart, SpillsBeyondMemoryBudgetAndLeavesNoFiles) {
  pelk::testutil::ScopedTmpDir tmp("pelk-spill");
  const std::filesystem::path& dir = tmp.Dir();

  std::string big(100, 'z');
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"small\"\r\n\r\n1234\r\n"
                     "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" + big +
                     "\r\n--b--";
  {
    auto form = ParseMultipart(body, "b", {.maxMemory = 10});
    ASSERT_TRUE(form) << form.error().Text();
    const auto& f = form->files.at("f");
    EXPECT_FALSE(f[0].Spilled());
    EXPECT_TRUE(f[1].Spilled());
    EXPECT_EQ(*f[0].Read(), "1234");
    EXPECT_EQ(*f[1].Read(), big);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "spilled files must not stay visible on disk";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // Nowhere to spill: the parse fails instead of losing the file.
  tmp.Point(dir / "missing");
  // Only the 100-byte file exceeds the budget, so it alone needs the missing directory.
  EXPECT_FALSE(ParseMultipart(body, "b", {.maxMemory = 10}));
}

}  // namespace
}  // namespace pelk::rpc
