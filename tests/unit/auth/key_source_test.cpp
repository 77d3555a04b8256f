// The JWKS source's refresh rules with a scripted document: the first fetch
// decides the start, unknown key ids refetch at most once per cool-down, a
// failed refresh keeps the keys, and verifications made with replaced keys
// are not reused.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "auth/signing.h"
#include "auth/verifier.h"

namespace pelk::auth {
namespace {

using testing::MakeToken;
using testing::TestKey;

constexpr int64_t kNow = 1'700'000'000;

std::string Jwks(std::initializer_list<Map> keys) {
  List list;
  for (const Map& k : keys) list.emplace_back(k);
  return *json::Marshal(Value(Map{{"keys", Value(std::move(list))}}));
}

// The document a test serves; a fetch counts and returns it, or fails when
// there is none.  The source's own thread fetches too, hence the lock.
struct Served {
  std::atomic<int> fetches{0};
  void Serve(std::string doc) {
    std::lock_guard lock(mu);
    text = std::move(doc);
  }
  JwksSource::Fetch Fetch() {
    return [this]() -> Result<std::string> {
      ++fetches;
      std::lock_guard lock(mu);
      if (text.empty()) return Fail("connection refused");
      return text;
    };
  }

 private:
  std::mutex mu;
  std::string text;
};

constexpr auto kHour = std::chrono::seconds(3600);

TEST(JwksSource, AFailedFirstFetchStopsTheStart) {
  Served served;
  auto src = JwksSource::Start(served.Fetch(), "https://idp.example/jwks", kHour);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Text(), "fetch JWKS from https://idp.example/jwks: connection refused");

  served.Serve(R"({"keys":[{"kty":"oct","k":"c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"}]})");
  src = JwksSource::Start(served.Fetch(), "https://idp.example/jwks", kHour);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Text(), "read JWKS from https://idp.example/jwks: no usable key");
}

TEST(JwksSource, UnknownKeyIdsRefetchOncePerCooldown) {
  TestKey k1("P-256");
  Served served;
  served.Serve(Jwks({k1.Jwk("k1")}));
  auto src = JwksSource::Start(served.Fetch(), "u", kHour);
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(served.fetches, 1);
  uint64_t generation = (*src)->Current().generation;

  // On an event loop the fetch is handed to a thread that may wait.
  EXPECT_EQ((*src)->RefreshUnknownKid(false), KeySource::Refresh::kWait);
  EXPECT_EQ(served.fetches, 1);
  EXPECT_EQ((*src)->RefreshUnknownKid(true), KeySource::Refresh::kRefreshed);
  EXPECT_EQ(served.fetches, 2);
  // The same document: the keys and what was verified with them stay.
  EXPECT_EQ((*src)->Current().generation, generation);
  EXPECT_EQ((*src)->RefreshUnknownKid(true), KeySource::Refresh::kNo);
  EXPECT_EQ((*src)->RefreshUnknownKid(false), KeySource::Refresh::kNo);
  EXPECT_EQ(served.fetches, 2);
}

TEST(JwksSource, RotationUnderANewKeyId) {
  const TestKey &k1 = testing::SharedKey("RSA"), &k2 = testing::SharedKey("RSA", 1);
  Served served;
  served.Serve(Jwks({k1.Jwk("k1")}));
  auto src = JwksSource::Start(served.Fetch(), "u", kHour, std::chrono::seconds(0));
  ASSERT_TRUE(src);
  Verifier v(config::JwtSettings{}, std::move(*src));
  Map claims{{"sub", Value("u")}, {"exp", Value(kNow + 60)}};
  const std::string old_token = MakeToken("RS256", &k1, "", claims, "k1");
  const std::string new_token = MakeToken("RS256", &k2, "", claims, "k2");

  EXPECT_EQ(v.Verify(old_token, true, kNow).outcome, Verifier::Outcome::kValid);
  EXPECT_EQ(v.Verify(new_token, true, kNow).reason, "unknown key id");

  served.Serve(Jwks({k2.Jwk("k2")}));
  EXPECT_EQ(v.Verify(new_token, false, kNow).outcome, Verifier::Outcome::kWait);
  EXPECT_EQ(v.Verify(new_token, true, kNow).outcome, Verifier::Outcome::kValid);
  // The old key is gone, and so is what was verified with it.
  EXPECT_EQ(v.Verify(old_token, true, kNow).reason, "unknown key id");
}

TEST(JwksSource, AFailedRefreshKeepsTheKeys) {
  TestKey k1("Ed25519");
  Served served;
  served.Serve(Jwks({k1.Jwk("k1")}));
  auto src = JwksSource::Start(served.Fetch(), "u", kHour, std::chrono::seconds(0));
  ASSERT_TRUE(src);
  KeySource::Snapshot before = (*src)->Current();
  served.Serve("");
  EXPECT_EQ((*src)->RefreshUnknownKid(true), KeySource::Refresh::kRefreshed);
  KeySource::Snapshot after = (*src)->Current();
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.keys, before.keys);
}

TEST(JwksSource, RefreshesOnItsPeriod) {
  TestKey k1("P-384"), k2("P-384");
  Served served;
  served.Serve(Jwks({k1.Jwk("k1")}));
  auto src = JwksSource::Start(served.Fetch(), "u", std::chrono::seconds(1));
  ASSERT_TRUE(src);
  served.Serve(Jwks({k1.Jwk("k1"), k2.Jwk("k2")}));
  for (int i = 0; i < 100 && (*src)->Current().keys->keys.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((*src)->Current().keys->keys.size(), 2u);
}

}  // namespace
}  // namespace pelk::auth
