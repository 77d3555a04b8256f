#include "config/validator.h"

#include <string>

#include <gtest/gtest.h>

namespace pelk::config {
namespace {

TEST(FastRouteValidator, JudgesSegments) {
  struct Case {
    std::string segment;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {"pg", nullptr},
      {"sales/eu", nullptr},
      {"a-b_c.d", nullptr},
      {"a..b", nullptr},
      {std::string(255, 'a'), nullptr},
      {"", "invalid segment length"},
      {std::string(256, 'a'), "invalid segment length"},
      {"a b", "invalid characters"},
      {"a%20b", "invalid characters"},
      {"naïve", "invalid characters"},
      {"a\nb", "invalid characters"},
      {"a/../b", "dangerous pattern detected"},
      {"../etc", "dangerous pattern detected"},
      {"UnIoN", "dangerous pattern detected"},
      {"preselected", "dangerous pattern detected"},
      {".a", "blacklisted pattern"},
      {"a.", "blacklisted pattern"},
      {"..", "blacklisted pattern"},
      {"a/..", "blacklisted pattern"},
      {"a//b", "blacklisted pattern"},
      {"a./b", "blacklisted pattern"},
      {"a/.b", "blacklisted pattern"},
  };
  auto v = NewFastRouteValidator();
  for (const auto& c : cases) {
    // The second round is answered from the verdict cache and must agree.
    for (int round = 0; round < 2; ++round) {
      auto st = v->ValidateRouteSegment(c.segment);
      if (c.error == nullptr) {
        EXPECT_TRUE(st.has_value()) << c.segment << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st.has_value()) << c.segment;
        EXPECT_EQ(st.error().Text(), c.error) << c.segment;
      }
    }
  }
}

}  // namespace
}  // namespace pelk::config
