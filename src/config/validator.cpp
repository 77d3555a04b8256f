/*
 * Judges a route segment through a fixed chain of checks and remembers each verdict. The checks
 * are a length limit, an anchored whitelist regex, lower-cased forbidden substrings and
 * case-insensitive blacklist regexes, and the first failing check's reason is returned. The
 * constructor compiles every pattern once. ValidateRouteSegment reads the verdict cache under a
 * shared lock and stores new verdicts under an exclusive one. A single process-wide instance lives
 * in a function-local static that SetGlobalValidator replaces and GlobalValidator reads.
 */
#include "config/validator.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

namespace pelk::config {

namespace {

// Segments of this length or more are refused, so 255 bytes is the longest accepted.
constexpr size_t kMaxSegmentLength = 256;

// Tried in this order; the whitelist already narrows what can reach them, but
// each entry also documents what a route segment must never carry.
const char* const kBlacklist[] = {
    R"((?i)\.\./)",          R"((?i)^\.\.)",      R"((?i)\.\.$)",         R"((?i)/\.\.)",
    R"((?i)\.\/)",           R"((?i)\/\.)",       R"((?i)//)",            R"((?i)^\.)",
    R"((?i)\.$)",            R"((?i)javascript:)", R"((?i)<script>)",     R"((?i)on\w+\s*=)",
    R"((?i)file://)",        R"((?i)ldap://)",    R"((?i)php://)",        R"((?i)phar://)",
    R"((?i)%[0-9a-f]{2})",   R"([\x00\n\r\t])",   R"((?i)union\s+select)", R"((?i)';\s*--)",
    R"((?i)\$\()",           R"((?i)`)",          R"((?i){{.*}})",        R"((?i)\$\{.*\})",
};

// Compared in lower case, so "UNION" also catches "union" and "Union".
const char* const kDangerous[] = {
    "../", "..\\", "%00", "%0a", "%0d", "; ", "| ", "`", "$(", "UNION", "SELECT", "DROP TABLE", "javascript:", "file://",
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Quiet keeps RE2 from logging on its own. A pattern that fails to compile stops the process at
// construction, so no validator ever runs with a check missing.
std::unique_ptr<re2::RE2> compile(const char* pattern) {
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    fmt::print(stderr, "route-segment validator: pattern {} does not compile: {}\n", pattern, re->error());
    std::abort();
  }
  return re;
}

std::optional<std::string> judge(std::string_view segment, const re2::RE2& whitelist,
                                 const std::vector<std::unique_ptr<re2::RE2>>& blacklist,
                                 const std::vector<std::string>& dangerous) {
  // Empty text is refused here before any regex runs.
  if (segment.empty() || segment.size() >= kMaxSegmentLength) return "invalid segment length";
  if (!re2::RE2::FullMatch(segment, whitelist)) return "invalid characters";
  // The substrings are matched against the folded text, while the blacklist regexes carry (?i) or
  // match no letters and run on the original. For example, "a/../b" passes the whitelist but is
  // caught here by "../".
  const std::string folded = lower(segment);
  for (const auto& d : dangerous) {
    if (folded.find(d) != std::string::npos) return "dangerous pattern detected";
  }
  // Reached only by text that passed both earlier checks. For example, "a//b" and ".hidden" get
  // this far and are refused by "//" and "^\." respectively.
  for (const auto& re : blacklist) {
    if (re2::RE2::PartialMatch(segment, *re)) return "blacklisted pattern";
  }
  return std::nullopt;
}

// Created on first call and empty until SetGlobalValidator stores one.
std::unique_ptr<FastRouteValidator>& globalValidator() {
  static std::unique_ptr<FastRouteValidator> v;
  return v;
}

}  // namespace

FastRouteValidator::FastRouteValidator() : whitelistPattern_(compile(R"(^[a-zA-Z0-9\-_./]+$)")) {
  for (const char* p : kBlacklist) blacklistRegex_.push_back(compile(p));
  for (const char* d : kDangerous) dangerousSubstr_.push_back(lower(d));
}

FastRouteValidator::~FastRouteValidator() = default;

Status FastRouteValidator::ValidateRouteSegment(std::string_view segment) {
  // The cache is keyed by std::string, so the view is copied once for the lookup and reused as the
  // stored key.
  std::string key(segment);
  std::optional<std::string> verdict;
  bool cached = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // An accepted segment is cached as nullopt, so hits are recorded for acceptances as well as
      // rejections.
      verdict = it->second;
      cached = true;
    }
  }
  if (!cached) {
    // Judged outside the lock: two threads on the same new text both compute
    // the same verdict, and storing it twice is harmless.
    verdict = judge(segment, *whitelistPattern_, blacklistRegex_, dangerousSubstr_);
    std::unique_lock lock(mu_);
    cache_[std::move(key)] = verdict;
  }
  if (verdict) return Fail(*verdict);
  return Ok();
}

std::unique_ptr<FastRouteValidator> NewFastRouteValidator() { return std::make_unique<FastRouteValidator>(); }

// The pointer stays owned by the static and dangles once SetGlobalValidator replaces or clears the
// instance.
FastRouteValidator* GlobalValidator() { return globalValidator().get(); }

void SetGlobalValidator(std::unique_ptr<FastRouteValidator> v) { globalValidator() = std::move(v); }

}  // namespace pelk::config
