// Taking tokens apart: strict base64url and the shapes a signed JWT may not have.
#include <gtest/gtest.h>

#include "auth/signing.h"
#include "auth/token.h"

namespace pelk::auth {
namespace {

using testing::Base64Url;

// Each case pairs a text with the bytes it must decode to, or with nullopt where it must be
// refused. For "-_8" the digits 62, 63 and 60 give the 18 bits 11111011 11111111 00, so the bytes
// are 0xfb 0xff and the two bits left over are zero. "YR" gives 01100001 plus the leftover bits
// 0001, which are not zero, so it is refused.
TEST(Base64Url, DecodesOnlyCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"YQ==", std::nullopt},   // padding
      {"YR", std::nullopt},     // unused bits set: a second spelling of "a"
      {"Y", std::nullopt},      // no encoding has this length
      {"YW+j", std::nullopt},   // the standard alphabet
      {"YW j", std::nullopt},
  };
  // Comparing the optionals also checks refusals, since nullopt equals only nullopt. The text is
  // streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << c.text;
}

// Encodes the JSON text with the test helper's encoder, without padding, so the parser's decoder
// is checked against separate code.
std::string Part(const std::string& json) { return Base64Url(json); }

TEST(ParseToken, TakesASignedToken) {
  // The third part is expected to come back as the bytes "sig", as the check below shows.
  std::string text = Part(R"({"alg":"RS256","kid":"k1"})") + "." + Part(R"({"sub":"u","role":"clerk"})") + ".c2ln";
  auto token = ParseToken(text);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->alg, "RS256");
  EXPECT_EQ(token->kid, "k1");
  EXPECT_EQ(token->signature, "sig");
  // The signing input is the header and payload exactly as sent, up to the last dot, not
  // re-encoded from the parsed JSON.
  EXPECT_EQ(token->signing_input, text.substr(0, text.rfind('.')));
  EXPECT_EQ(token->claims.at("role"), Value("clerk"));
}

// Each text must fail with exactly this reason. The cases cover a wrong part count, a missing or
// empty signature, bad base64url, non-object JSON, a bad "alg", "kid" or "crit", and an oversized
// payload.
TEST(ParseToken, RefusesWithAReason) {
  const std::string payload = Part(R"({"sub":"u"})");
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "token is not a signed JWT"},
      {"a.b", "token is not a signed JWT"},
      {"a.b.c.d", "token is not a signed JWT"},
      {Part(R"({"alg":"HS256"})") + "." + payload, "token is not a signed JWT"},
      {"!!." + payload + ".c2ln", "token header is not base64url"},
      {Part("[1]") + "." + payload + ".c2ln", "token header is not a JSON object"},
      {Part(R"({"alg":"HS256"})") + "." + Part("\"text\"") + ".c2ln", "token payload is not a JSON object"},
      {Part(R"({"typ":"JWT"})") + "." + payload + ".c2ln", "token has no algorithm"},
      {Part(R"({"alg":7})") + "." + payload + ".c2ln", "token has no algorithm"},
      {Part(R"({"alg":"none"})") + "." + payload + ".", "token is not signed"},
      {Part(R"({"alg":"HS256"})") + "." + payload + ".", "token is not signed"},
      {Part(R"({"alg":"HS256","crit":["exp"],"exp":1})") + "." + payload + ".c2ln",
       "token has critical header extensions"},
      {Part(R"({"alg":"HS256","kid":1})") + "." + payload + ".c2ln", "token key id is not a string"},
      {Part(R"({"alg":"HS256"})") + "." + payload + ".c2ln=", "token signature is not base64url"},
      {Part(R"({"alg":"HS256"})") + "." + Part(R"({"pad":")" + std::string(8192, 'x') + "\"}") + ".c2ln",
       "token too large"},
  };
  // ASSERT_FALSE stops the test at the first text that parses, because token.error() would not be
  // valid after that.
  for (const auto& c : cases) {
    auto token = ParseToken(c.text);
    ASSERT_FALSE(token) << c.text;
    EXPECT_EQ(token.error().Text(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace pelk::auth
