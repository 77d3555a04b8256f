// The body budget's accounting and how a request body chooses memory or disk.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "http/body_budget.h"
#include "http/request_body.h"
#include "scoped_tmpdir.h"

namespace pelk::http {
namespace {

using namespace std::chrono_literals;

// Grow succeeds only while the total across all shares stays within the limit: 60 + 41 = 101
// fails, 60 + 40 = 100 fits. A moved-from share reads size 0. Destroying a share, or assigning
// over it, returns its bytes to the budget.
TEST(BodyBudget, SharesAreGivenBackWhenTheyGo) {
  BodyBudget budget(100);
  {
    auto a = budget.Empty();
    EXPECT_TRUE(a.Grow(60));
    auto b = budget.Empty();
    EXPECT_FALSE(b.Grow(41)) << "over the limit";
    EXPECT_TRUE(b.Grow(40));
    EXPECT_EQ(budget.Used(), 100u);
    BodyBudget::Share moved = std::move(a);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(budget.Used(), 100u) << "moving a share neither takes nor gives";
    moved = budget.Empty();
    EXPECT_EQ(budget.Used(), 40u) << "a share replaced by assignment is given back";
  }
  EXPECT_EQ(budget.Used(), 0u);
}

// With 80 of 100 held, Take(50) waits until its deadline and then returns an empty share.
// Take(101) can never fit, so it returns at once. A Release on another thread lets a waiting Take
// succeed, and a stop request ends a wait early with an empty share.
TEST(BodyBudget, TakeWaitsForRoomUntilItsDeadline) {
  BodyBudget budget(100);
  auto held = budget.Empty();
  ASSERT_TRUE(held.Grow(80));

  auto t0 = BodyBudget::Clock::now();
  EXPECT_EQ(budget.Take(50, t0 + 100ms, {}).Size(), 0u);
  EXPECT_GE(BodyBudget::Clock::now() - t0, 100ms);
  EXPECT_EQ(budget.Take(101, t0 + 10s, {}).Size(), 0u) << "more than the whole budget never fits: no wait";
  EXPECT_LT(BodyBudget::Clock::now() - t0, 5s);

  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held.Release();
  });
  auto got = budget.Take(50, BodyBudget::Clock::now() + 10s, {});
  giver.join();
  EXPECT_EQ(got.Size(), 50u);
  EXPECT_EQ(budget.Used(), 50u);

  std::stop_source stop;
  auto full = budget.Empty();
  ASSERT_TRUE(full.Grow(50));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  t0 = BodyBudget::Clock::now();
  EXPECT_EQ(budget.Take(10, t0 + 10s, stop.get_token()).Size(), 0u);
  canceller.join();
  EXPECT_LT(BodyBudget::Clock::now() - t0, 5s) << "a stop ends the wait";
}

// Feeds `parts` to a body and returns it.
RequestBody Fill(BodyBudget& budget, std::optional<uint64_t> length, const std::vector<std::string>& parts) {
  RequestBody body;
  body.SetBudget(budget);
  EXPECT_TRUE(body.Begin(length));
  for (const auto& p : parts) EXPECT_TRUE(body.Append(p));
  return body;
}

// Reads whichever store holds the body. A failed spool read yields "<unreadable>", so the
// comparison fails instead of the test crashing.
std::string Content(RequestBody& body) {
  if (!body.Spooled()) return body.Text();
  auto text = body.Spool()->ReadAll();
  return text ? *text : "<unreadable>";
}

// The parts total 500 KiB. A declared 500 KiB stays in memory with a budget of exactly 2 × 500 KiB
// and spools with one byte less. An undeclared body stays in memory under 2 × 800 KiB and spools
// under 2 × 250 KiB. Content stays in arrival order either way.
TEST(RequestBody, StaysInMemoryWhileTheBudgetHasRoomAndSpillsInOrderOnceNot) {
  const std::string a(100 * 1024, 'a'), b(100 * 1024, 'b'), c(300 * 1024, 'c');
  struct Case {
    const char* name;
    uint64_t budget;
    std::optional<uint64_t> length;
    bool spooled;
  };
  const Case cases[] = {
      {"declared, fits", 2 * 500 * 1024, 500 * 1024, false},
      {"declared, does not fit", 2 * 500 * 1024 - 1, 500 * 1024, true},
      {"chunked, fits", 2 * 500 * 1024 + 2 * 300 * 1024, std::nullopt, false},
      {"chunked, outgrows", 2 * 250 * 1024, std::nullopt, true},
  };
  for (const Case& k : cases) {
    BodyBudget budget(k.budget);
    RequestBody body = Fill(budget, k.length, {a, b, c});
    EXPECT_EQ(body.Spooled(), k.spooled) << k.name;
    EXPECT_EQ(body.Size(), a.size() + b.size() + c.size()) << k.name;
    EXPECT_EQ(Content(body), a + b + c) << k.name;
    if (k.spooled) {
      EXPECT_EQ(budget.Used(), 0u) << k.name << ": a spooled body holds no memory";
    } else {
      EXPECT_GE(budget.Used(), RequestBody::kCharge * body.Size()) << k.name << ": memory is charged";
      EXPECT_GE(budget.Used(), RequestBody::kCharge * body.Text().capacity()) << k.name << ": all of it";
    }
    // Each case has its own budget, so releasing the body's share must bring it back to zero.
    body.Share().Release();
    EXPECT_EQ(budget.Used(), 0u) << k.name;
  }
}

// A declared 100 MiB against a 1 MiB budget is not refused at Begin, and nothing is charged until
// bytes arrive. Three bytes then cost at most kCharge × 64 KiB, yet at least kCharge times the
// string's capacity.
TEST(RequestBody, IsChargedForTheBytesThatArrivedNotForTheDeclaredLength) {
  BodyBudget budget(1 << 20);
  RequestBody body = Fill(budget, 100 << 20, {});
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_TRUE(body.Append("abc"));
  EXPECT_FALSE(body.Spooled());
  EXPECT_LE(budget.Used(), RequestBody::kCharge * 64 * 1024) << "a few bytes take a little room, not 100 MiB";
  EXPECT_GE(budget.Used(), RequestBody::kCharge * body.Text().capacity());
}

// A 10-byte budget forces the 18 bytes onto disk. The spool file lives in the scoped directory yet
// leaves it empty, because it is unlinked as soon as it is made.
TEST(RequestBody, ReportsWhereItCannotSpool) {
  testutil::ScopedTmpDir tmp("pelk-body");
  BodyBudget budget(10);
  {
    RequestBody body = Fill(budget, std::nullopt, {"some bytes", "and more"});
    EXPECT_TRUE(body.Spooled());
    EXPECT_EQ(Content(body), "some bytesand more");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Dir())) << "the spool file is unlinked at once";
  }
  // Points spooling at a directory that does not exist. Begin(100) still succeeds because it
  // charges nothing, but the Append that must spool fails and Failure() reports it.
  tmp.Point(tmp.Dir() / "missing");
  RequestBody body;
  body.SetBudget(budget);
  EXPECT_TRUE(body.Begin(100)) << "a declared length takes nothing yet";
  EXPECT_FALSE(body.Append(std::string(100, 'x')));
  EXPECT_TRUE(body.Failure());
}

}  // namespace
}  // namespace pelk::http
