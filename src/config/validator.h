// The route-segment validator: judges datasource names before they become
// route segments.  Remembers every verdict.  Safe to share between threads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <vector>

#include "misc/result.h"

namespace re2 {
class RE2;
}

namespace pelk::config {

class FastRouteValidator {
 public:
  FastRouteValidator();
  ~FastRouteValidator();
  FastRouteValidator(const FastRouteValidator&) = delete;
  FastRouteValidator& operator=(const FastRouteValidator&) = delete;

  // Nothing when accepted, else "invalid segment length", "invalid characters",
  // "dangerous pattern detected" or "blacklisted pattern".
  Status ValidateRouteSegment(std::string_view segment);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> cache_;  // text -> rejection, if any
  std::unique_ptr<re2::RE2> whitelistPattern_;
  std::vector<std::unique_ptr<re2::RE2>> blacklistRegex_;
  std::vector<std::string> dangerousSubstr_;
};

std::unique_ptr<FastRouteValidator> NewFastRouteValidator();

// The process-wide validator created by InitConf (nullptr before).
FastRouteValidator* GlobalValidator();
// Replaces the process-wide validator (start-up and tests only; not thread-safe).
void SetGlobalValidator(std::unique_ptr<FastRouteValidator> v);

}  // namespace pelk::config
