/*
 * Sessions are opened for a datasource with a protocol revision. Touch returns that revision only
 * for a live id under the same datasource, and refreshes how recently the session was used. The
 * store has a capacity that evicts the least recently touched session, and an idle timeout. Begin
 * registers a running call under a session and request id with a stop token. Cancel and Close
 * request stops through it.
 */
#include "mcp/sessions.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelk::mcp {
namespace {

// A session id is only valid together with its own datasource. Closing it under another datasource
// fails and leaves it open.
TEST(Sessions, BelongToTheirDatasource) {
  Sessions s;
  auto a = s.Open("ds", "2025-06-18");
  ASSERT_TRUE(a);
  auto b = s.Open("ds", "2025-03-26");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(s.Touch(*a, "ds"), std::optional<std::string>("2025-06-18"));
  EXPECT_EQ(s.Touch(*a, "other"), std::nullopt);
  EXPECT_EQ(s.Touch("unknown", "ds"), std::nullopt);
  EXPECT_FALSE(s.Close(*a, "other"));
  EXPECT_TRUE(s.Close(*a, "ds"));
  EXPECT_EQ(s.Touch(*a, "ds"), std::nullopt);
  EXPECT_EQ(s.Touch(*b, "ds"), std::optional<std::string>("2025-03-26"));
}

// Capacity is 3. The short sleeps give the three sessions distinct timestamps, so eviction order
// is well defined.
TEST(Sessions, StayBounded) {
  Sessions s(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(*s.Open("ds", "v"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(s.Touch(ids[0], "ds"));  // now the least recently used is ids[1]
  std::string fourth = *s.Open("ds", "v");
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_TRUE(s.Touch(ids[0], "ds"));
  EXPECT_FALSE(s.Touch(ids[1], "ds"));
  EXPECT_TRUE(s.Touch(fourth, "ds"));
}

// The idle limit is 20 ms and the session then sits idle for 40 ms, so Touch finds it expired.
TEST(Sessions, ExpireWhenIdle) {
  Sessions s(10, std::chrono::milliseconds(20));
  std::string id = *s.Open("ds", "v");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(s.Touch(id, "ds"));
}

TEST(Sessions, CancelStopsOnlyTheNamedCallOfTheSession) {
  Sessions s;
  std::string a = *s.Open("ds", "v");
  std::string b = *s.Open("ds", "v");
  auto call = s.Begin(a, "1");
  auto other = s.Begin(a, "2");
  // Cancelling a request id under the wrong session must neither succeed nor stop the call.
  EXPECT_FALSE(s.Cancel(b, "1"));  // another session's id
  EXPECT_FALSE(call->Token().stop_requested());
  EXPECT_TRUE(s.Cancel(a, "1"));
  EXPECT_TRUE(call->Token().stop_requested());
  EXPECT_FALSE(other->Token().stop_requested());
  // A second call under a running call's id is not registered.
  auto twin = s.Begin(a, "2");
  // The cancel for "2" reaches the first call registered under that id, not the twin.
  EXPECT_TRUE(s.Cancel(a, "2"));
  EXPECT_TRUE(other->Token().stop_requested());
  EXPECT_FALSE(twin->Token().stop_requested());
  // A finished call is gone; closing the session stops the rest.
  call.reset();
  EXPECT_FALSE(s.Cancel(a, "1"));
  auto last = s.Begin(a, "3");
  EXPECT_TRUE(s.Close(a, "ds"));
  EXPECT_TRUE(last->Token().stop_requested());
}

}  // namespace
}  // namespace pelk::mcp
