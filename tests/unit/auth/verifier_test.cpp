// Token verification against fixed keys: every algorithm family, the
// algorithm/key bindings, the time and audience checks, and the cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "auth/signing.h"
#include "auth/verifier.h"

namespace pelk::auth {
namespace {

using testing::MakeToken;
using testing::SharedKey;
using testing::TestKey;

// A fixed clock passed to every Verify call, so the expiry and not-before checks never depend on
// the wall clock.
constexpr int64_t kNow = 1'700'000'000;
// Sixty-four bytes is long enough for HS512 (see the key tests at the end), so one secret serves
// all three HS cases.
const std::string kSecret(64, 's');

// Base claims with exp 600 s after kNow. Entries in `extra` add to these or replace them, so
// Claims({{"exp", Value(kNow - 31)}}) overrides the default expiry.
Map Claims(Map extra = {}) {
  Map c{{"sub", Value("u1")}, {"role", Value("clerk")}, {"exp", Value(kNow + 600)}};
  for (auto& [k, v] : extra) c[k] = v;
  return c;
}

// The verifier reads its keys from a fixed set. Settings are default-constructed unless given, so
// nothing is checked for issuer or audience and no algorithm list is configured.
std::unique_ptr<Verifier> Over(KeySet keys, config::JwtSettings s = {}) {
  return std::make_unique<Verifier>(s, FixedKeys(std::move(keys)));
}

// The public half of a test key, read back through the PEM path rather than a JWK.
std::shared_ptr<const Key> FromPem(const TestKey& k) { return *Key::FromPem(k.PublicPem()); }

TEST(Verifier, EveryAlgorithmFamily) {
  const TestKey &rsa = SharedKey("RSA"), &p256 = SharedKey("P-256"), &p384 = SharedKey("P-384"),
                &ed = SharedKey("Ed25519");
  struct Case {
    std::string alg;
    const TestKey* key;  // nullptr: the secret
  } cases[] = {
      {"HS256", nullptr}, {"HS384", nullptr}, {"HS512", nullptr}, {"RS256", &rsa}, {"RS384", &rsa},
      {"RS512", &rsa},    {"PS256", &rsa},    {"PS384", &rsa},    {"PS512", &rsa}, {"ES256", &p256},
      {"ES384", &p384},   {"EdDSA", &ed},
  };
  // None of the keys has an id, so the verifier must find the right key among five of different
  // types from the algorithm alone.
  KeySet keys{{*Key::Secret(kSecret), FromPem(rsa), FromPem(p256), FromPem(p384), FromPem(ed)}};
  auto v = Over(std::move(keys));
  for (const auto& c : cases) {
    // Claims are expected back as compact JSON with sorted keys: exp is kNow + 600 = 1700000600.
    auto verdict = v->Verify(MakeToken(c.alg, c.key, kSecret, Claims()), true, kNow);
    ASSERT_EQ(verdict.outcome, Verifier::Outcome::kValid) << c.alg << ": " << verdict.reason;
    EXPECT_EQ(verdict.caller->role, "clerk");
    EXPECT_EQ(verdict.caller->claims, R"({"exp":1700000600,"role":"clerk","sub":"u1"})");
  }
}

// One table drives both verifiers. A case with an empty reason must verify; any other case must be
// refused with exactly that reason.
TEST(Verifier, RefusesWithAReason) {
  const TestKey &rsa = SharedKey("RSA"), &other = SharedKey("RSA", 1), &p256 = SharedKey("P-256");
  const std::string pem = rsa.PublicPem();
  const std::string good = MakeToken("RS256", &rsa, "", Claims());
  std::string tampered = good;
  {
    // Another payload under the first token's signature.
    std::string forged = MakeToken("RS256", &rsa, "", Claims({{"role", Value("admin")}}));
    // a and b bracket the payload of the good token, and fa and fb bracket the payload of the
    // forged one.
    size_t a = good.find('.'), b = good.rfind('.');
    size_t fa = forged.find('.'), fb = forged.rfind('.');
    // The substring from fa to fb keeps the forged payload's leading dot. The result is the good
    // header, the payload with role admin, and the good token's dot and signature.
    tampered = good.substr(0, a) + forged.substr(fa, fb - fa) + good.substr(b);
  }
  // Strict settings: a fixed issuer, two accepted audiences and only RS256 and HS256.
  config::JwtSettings strict;
  strict.Issuer = "https://idp.example";
  strict.Audience = {"pelk", "other"};
  strict.Algorithms = {"RS256", "HS256"};
  // The "aud" list holds one accepted audience ("pelk") next to one that is not, and that is
  // enough to pass.
  Map aud{{"iss", Value("https://idp.example")}, {"aud", Value(List{Value("x"), Value("pelk")})}};
  // The leeway cases bracket the default 30 s: expiring 31 s ago is refused and 29 s ago is
  // accepted, and the same holds for nbf in the future. An HS256 token keyed with the RSA public
  // PEM is refused as "algorithm not allowed", because the key set holds no secret.
  struct Case {
    const char* what;
    std::string token;
    bool strict;
    std::string reason;  // "" for a valid token
  } cases[] = {
      {"valid", good, false, ""},
      {"expired", MakeToken("RS256", &rsa, "", Claims({{"exp", Value(kNow - 31)}})), false, "token expired"},
      {"expired within the leeway", MakeToken("RS256", &rsa, "", Claims({{"exp", Value(kNow - 29)}})), false, ""},
      {"not yet valid", MakeToken("RS256", &rsa, "", Claims({{"nbf", Value(kNow + 31)}})), false,
       "token not yet valid"},
      {"not yet valid within the leeway", MakeToken("RS256", &rsa, "", Claims({{"nbf", Value(kNow + 29)}})), false,
       ""},
      {"expiry of another type", MakeToken("RS256", &rsa, "", Claims({{"exp", Value("soon")}})), false,
       "token exp is not a number"},
      {"tampered payload", tampered, false, "invalid signature"},
      {"another key's signature", MakeToken("RS256", &other, "", Claims()), false, "invalid signature"},
      {"HS256 keyed with the public key", MakeToken("HS256", nullptr, pem, Claims()), false, "algorithm not allowed"},
      {"an algorithm no key serves", MakeToken("ES256", &p256, "", Claims()), false, "algorithm not allowed"},
      {"an unknown algorithm", testing::SigningInput({{"alg", Value("RS999")}}, Claims()) + ".c2ln", false,
       "algorithm not allowed"},
      {"a key without an id checks any id", MakeToken("RS256", &rsa, "", Claims(), "k9"), false, ""},
      {"issuer and audience", MakeToken("RS256", &rsa, "", Claims(aud)), true, ""},
      {"no issuer", MakeToken("RS256", &rsa, "", Claims({{"aud", Value("pelk")}})), true, "wrong issuer"},
      {"wrong audience", MakeToken("RS256", &rsa, "", Claims({{"iss", aud["iss"]}, {"aud", Value("x")}})), true,
       "wrong audience"},
      {"an algorithm left out", MakeToken("PS256", &rsa, "", Claims(aud)), true, "algorithm not allowed"},
  };
  // One RSA key with no id: a token that names kid "k9" is still checked against it.
  KeySet keys{{FromPem(rsa)}};
  // Over takes the KeySet by value, so each verifier gets its own copy of the same keys.
  auto lax = Over(keys);
  auto checked = Over(keys, strict);
  for (const auto& c : cases) {
    auto verdict = (c.strict ? checked : lax)->Verify(c.token, true, kNow);
    if (c.reason.empty()) {
      EXPECT_EQ(verdict.outcome, Verifier::Outcome::kValid) << c.what << ": " << verdict.reason;
    } else {
      EXPECT_EQ(verdict.outcome, Verifier::Outcome::kInvalid) << c.what;
      EXPECT_EQ(verdict.reason, c.reason) << c.what;
    }
  }
}

// Both keys have ids. A token with no kid still verifies. A kid that names the wrong key gives
// "invalid signature", not a fallback to the other key, and a kid no key has gives "unknown key
// id".
TEST(Verifier, KeyIdsChooseAmongKeys) {
  const TestKey &a = SharedKey("RSA"), &b = SharedKey("RSA", 1);
  auto ka = Key::FromJwk(a.Jwk("a"), false), kb = Key::FromJwk(b.Jwk("b"), false);
  ASSERT_TRUE(ka && kb);
  auto v = Over(KeySet{{*ka, *kb}});
  EXPECT_EQ(v->Verify(MakeToken("RS256", &b, "", Claims(), "b"), true, kNow).outcome, Verifier::Outcome::kValid);
  EXPECT_EQ(v->Verify(MakeToken("RS256", &b, "", Claims()), true, kNow).outcome, Verifier::Outcome::kValid);
  auto misnamed = v->Verify(MakeToken("RS256", &b, "", Claims(), "a"), true, kNow);
  EXPECT_EQ(misnamed.reason, "invalid signature");
  auto unknown = v->Verify(MakeToken("RS256", &b, "", Claims(), "c"), true, kNow);
  EXPECT_EQ(unknown.reason, "unknown key id");
}

// The role is read from the configured claim. A value that is not a string is expected to give an
// empty role rather than a refusal.
TEST(Verifier, RoleFromTheConfiguredClaim) {
  config::JwtSettings s;
  s.RoleClaim = "app_role";
  auto v = Over(KeySet{{*Key::Secret(kSecret)}}, s);
  auto with = v->Verify(MakeToken("HS256", nullptr, kSecret, Claims({{"app_role", Value("auditor")}})), true, kNow);
  EXPECT_EQ(with.caller->role, "auditor");
  auto other_type = v->Verify(MakeToken("HS256", nullptr, kSecret, Claims({{"app_role", Value(7)}})), true, kNow);
  EXPECT_EQ(other_type.caller->role, "");
}

// The cache returns the same caller object while the token is fresh. With exp at kNow + 10 and a
// leeway of 30 s, the token is still accepted at kNow + 39.
TEST(Verifier, CachedTokensStillExpire) {
  auto v = Over(KeySet{{*Key::Secret(kSecret)}});
  const std::string token = MakeToken("HS256", nullptr, kSecret, Claims({{"exp", Value(kNow + 10)}}));
  auto first = v->Verify(token, true, kNow);
  ASSERT_EQ(first.outcome, Verifier::Outcome::kValid);
  // The second answer is the remembered one, the very same caller.
  EXPECT_EQ(v->Verify(token, true, kNow).caller, first.caller);
  EXPECT_EQ(v->Verify(token, true, kNow + 10 + 29).caller, first.caller);
  // At kNow + 40 the cached token is refused, so the time checks run again on every lookup, not
  // only when the token is first verified.
  EXPECT_EQ(v->Verify(token, true, kNow + 10 + 30).reason, "token expired");
}

// Entry bound 16 and byte bound 1 MiB. The second argument of Put and Get separates key sets.
TEST(TokenCache, Bounded) {
  TokenCache cache(16, 1 << 20);
  auto caller = std::make_shared<const http::Caller>();
  for (int i = 0; i < 200; ++i) cache.Put("token-" + std::to_string(i), 1, kNow, caller);
  int kept = 0;
  // The check only bounds the count, from 1 to 16, and does not fix which entries are evicted.
  for (int i = 0; i < 200; ++i) kept += cache.Get("token-" + std::to_string(i), 1, kNow) != nullptr;
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 16);
  // Bytes bound it as well: 200 tokens of 100 bytes in 16 000 bytes.
  TokenCache small(1 << 20, 16000);
  // "{:0100}" pads i with zeros to 100 characters, so each token is 100 bytes: 200 of them make 20
  // 000 bytes against a 16 000-byte bound.
  auto text = [](int i) { return fmt::format("{:0100}", i); };
  for (int i = 0; i < 200; ++i) small.Put(text(i), 1, kNow, caller);
  kept = 0;
  for (int i = 0; i < 200; ++i) kept += small.Get(text(i), 1, kNow) != nullptr;
  EXPECT_GT(kept, 0);
  // Token text alone allows 16000 / 100 = 160 entries, so that is the upper limit on what
  // survives.
  EXPECT_LE(kept, 160);
  // This looks in the first cache: token-199 was put with key-set value 1, so looking it up with 2
  // must miss.
  EXPECT_EQ(cache.Get("token-199", 2, kNow), nullptr) << "another key set's entry";
}

TEST(Keys, RefuseWeakOrUnfitKeys) {
  TestKey small("RSA", 1024);
  const TestKey &p256 = SharedKey("P-256"), &rsa = SharedKey("RSA");
  // A 1024-bit RSA key is refused. The same call with the 2048-bit shared key is what FromPem
  // accepts elsewhere.
  EXPECT_EQ(Key::FromPem(small.PublicPem()).error().Text(), "RSA key shorter than 2048 bits");
  // Thirty-one bytes is refused, and 32 is accepted in the next test.
  EXPECT_EQ(Key::Secret(std::string(31, 's')).error().Text(), "secret shorter than 32 bytes");

  Map off_curve = p256.Jwk();
  std::string y = off_curve["y"].AsString();
  // Replaces the last two base64url digits of y with "AA", or with "AQ" if they already are "AA",
  // so y always changes and the point is expected to leave the curve.
  off_curve["y"] = Value(y.substr(0, y.size() - 2) + (y.substr(y.size() - 2) == "AA" ? "AQ" : "AA"));
  Map encryption = rsa.Jwk("enc");
  encryption["use"] = Value("enc");
  Map pinned = p256.Jwk("pinned");
  pinned["alg"] = Value("RS256");
  // An "oct" JWK holding a 32-byte secret.
  Map secret{{"kty", Value("oct")}, {"k", Value(testing::Base64Url(std::string(32, 'k')))}};
  // The entries are numbered from 1 in the skip reasons: keys 1 to 4 are each skipped for their
  // own reason, and only key 5 ("ok") is kept.
  List entries{Value(off_curve), Value(encryption), Value(pinned), Value(secret), Value(rsa.Jwk("ok"))};
  std::string doc = *json::Marshal(Value(Map{{"keys", Value(entries)}}));

  std::vector<std::string> skipped;
  // With false, the secret entry is skipped. The skipped list receives one reason per refused
  // entry, in the order of the document.
  auto keys = ParseKeys(doc, false, &skipped);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_EQ(keys->keys[0]->Kid(), "ok");
  EXPECT_EQ(skipped, (std::vector<std::string>{"key 1: not a valid EC public key", "key 2: key is for \"enc\"",
                                               "key 3: key cannot serve RS256",
                                               "key 4: secret keys are taken only from a key file"}));
  // A key file may hold a secret.
  EXPECT_EQ(ParseKeys(doc, true, nullptr)->keys.size(), 2u);
  // A document with no keys at all is refused as a whole, not returned as an empty set.
  EXPECT_FALSE(ParseKeys(R"({"keys":[]})", true, nullptr));
}

// 32 bytes serve HS256 but not HS384, and 64 bytes serve HS512. A secret never serves an RSA
// algorithm.
TEST(Keys, ASecretServesTheHashesItIsLongEnoughFor) {
  auto short_secret = *Key::Secret(std::string(32, 's'));
  EXPECT_TRUE(short_secret->Accepts(Alg::kHS256));
  EXPECT_FALSE(short_secret->Accepts(Alg::kHS384));
  EXPECT_FALSE(short_secret->Accepts(Alg::kRS256));
  auto long_secret = *Key::Secret(std::string(64, 's'));
  EXPECT_TRUE(long_secret->Accepts(Alg::kHS512));
}

}  // namespace
}  // namespace pelk::auth
