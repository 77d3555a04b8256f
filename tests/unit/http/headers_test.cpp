// Header names in any case reach one canonical entry; entries come out
// sorted by name, each with its values in arrival order.
#include <gtest/gtest.h>

#include "http/request.h"

namespace pelk::http {
namespace {

// Canonical form uppercases the first letter and each letter after a hyphen and lowercases the
// rest, so "a--b" becomes "A--B". A name with a space or a non-ASCII byte is returned unchanged,
// as is the empty name.
TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-jparams", "X-Jparams"},
      {"Content-Type", "Content-Type"}, {"a--b", "A--B"},                 {"", ""},
      {"bad name", "bad name"},         {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Set replaces all values under the canonical name, Add appends, and Del of an absent name does
// nothing. All lists entries sorted by name.
TEST(Headers, OneEntryPerNameSortedWithValuesInOrder) {
  Headers h;
  h.Set("pragma", "no-cache");
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("CONTENT-TYPE", "text/plain");
  h.Set("Content-Type", "application/json");  // replaces
  h.Add("accept", "x");
  h.Del("ACCEPT");
  h.Del("Missing");

  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Content-Type", {"application/json"}}, {"Pragma", {"no-cache"}}, {"Set-Cookie", {"a=1", "b=2"}}};
  EXPECT_EQ(h.All(), want);
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("pragma"));
  EXPECT_FALSE(h.Has("accept"));
  // Find gives null for an absent name while Get gives "", so Get alone cannot tell an absent
  // header from an empty one.
  EXPECT_EQ(h.Find("x-none"), nullptr);
  EXPECT_EQ(h.Get("x-none"), "");
}

}  // namespace
}  // namespace pelk::http
