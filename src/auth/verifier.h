// Checks bearer tokens: a signature by one of the configured keys under an
// algorithm both the settings and that key allow, then "exp" and "nbf" (with
// the configured leeway), "iss" and "aud" when configured.  What a valid
// token gives is the caller: its claims as JSON text and its role.  Tokens
// that passed are remembered until they expire, so a reused token costs a
// look-up.
//
// Safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_source.h"
#include "auth/token_cache.h"
#include "config/config.h"
#include "http/request.h"
#include "misc/result.h"

namespace pelk::auth {

class Verifier {
 public:
  enum class Outcome { kValid, kInvalid, kWait };
  struct Verdict {
    Outcome outcome = Outcome::kInvalid;
    std::shared_ptr<const http::Caller> caller;  // kValid
    std::string reason;                          // kInvalid: short, fit for the client and the log
  };

  // Takes the keys from the settings' one source: the secret, the key file
  // (a PEM public key or a JWKS document), or the JWKS URL, fetched now.
  // Fails, saying why, when no key can be had.
  static Result<std::shared_ptr<Verifier>> New(const config::JwtSettings& settings);
  Verifier(const config::JwtSettings& settings, std::unique_ptr<KeySource> keys);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks `token` (the text after "Bearer ") at `now` (Unix seconds).  kWait
  // only when `may_wait` is false and the keys must be fetched first.
  Verdict Verify(std::string_view token, bool may_wait, int64_t now) const;
  Verdict Verify(std::string_view token, bool may_wait) const;

  // The role given to requests without a token.
  static constexpr std::string_view kAnonymous = "anon";

 private:
  // The checks after the signature; the last second the token is valid in
  // `expires`.  Returns the reason of a refusal, "" when the claims pass.
  std::string checkClaims(const Map& claims, int64_t now, int64_t& expires) const;

  std::unique_ptr<KeySource> keys_;
  std::set<std::string, std::less<>> algorithms_;  // empty: any the keys serve
  std::string issuer_;
  std::vector<std::string> audience_;
  int64_t leeway_;
  std::string role_claim_;
  mutable TokenCache cache_;
};

}  // namespace pelk::auth
