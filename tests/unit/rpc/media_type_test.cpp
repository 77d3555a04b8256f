/*
 * Tests ParseMediaType on Content-Type and Content-Disposition strings. Accepted text yields a
 * lower-cased type plus parameters with lower-cased names and values kept as written, with quoted
 * values unescaped. Refused text yields a false result.
 */
#include "rpc/media_type.h"

#include <gtest/gtest.h>

namespace pelk::rpc {
namespace {

TEST(ParseMediaType, Accepts) {
  struct Case {
    std::string text;
    std::string type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"Application/JSON; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}},
      {"  text/plain  ", "text/plain", {}},
      {"text/plain;", "text/plain", {}},
      {"multipart/form-data; boundary=----abc123", "multipart/form-data", {{"boundary", "----abc123"}}},
      {R"(form-data; name="a\"b"; filename="x y;z.txt")", "form-data", {{"name", "a\"b"}, {"filename", "x y;z.txt"}}},
      // A backslash before an ordinary character stands for itself.
      {R"(form-data; filename="C:\dir\f.txt")", "form-data", {{"filename", R"(C:\dir\f.txt)"}}},
      {R"(form-data; name=""; x=1)", "form-data", {{"name", ""}, {"x", "1"}}},
      // The extended form wins over the plain one.
      {"form-data; filename=\"e.txt\"; filename*=UTF-8''%E2%82%AC.txt", "form-data", {{"filename", "\xE2\x82\xAC.txt"}}},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.text);
    ASSERT_TRUE(mt) << c.text << ": " << mt.error().Text();
    EXPECT_EQ(mt->type, c.type) << c.text;
    EXPECT_EQ(mt->params, c.params) << c.text;
  }
}

// Refused inputs: empty or blank text, a missing type or subtype, trailing tokens, a parameter
// without a value or a name, names repeated in another case, an unterminated quote, an empty
// parameter slot, and a character outside token syntax.
TEST(ParseMediaType, Refuses) {
  for (std::string text : {"", "   ", "/json", "text/", "text/plain extra", "text/plain; a", "text/plain; =1",
                           "text/plain; a=1; A=2", "text/plain; a=\"open", "text/plain;; a=1", "text/plain; a=1 b",
                           "text/pl@in"}) {
    EXPECT_FALSE(ParseMediaType(text)) << text;
  }
}

}  // namespace
}  // namespace pelk::rpc
