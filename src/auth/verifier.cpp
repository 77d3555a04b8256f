/*
 * Builds a verifier from JWT settings and checks bearer tokens with it. keysOf picks the key
 * source: a secret first, else a key file, else a JWKS URL. Verify consults the token cache under
 * the current key generation, then parses the token and picks candidate keys by algorithm and key
 * id, refreshing the keys for an unknown id. It then checks the signature and the claims, and
 * caches the caller until its last valid second.
 */
#include "auth/verifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "auth/token.h"
#include "json/json.h"
#include "logger/logger.h"

namespace pelk::auth {
namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[16384];
  ssize_t n;
  // A read returning 0 marks end of file; an interrupted read is retried rather than failing.
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked before appending, so a file is refused once over 1 MiB has been read and
    // another read still returns data.
    if (n < 0 || text.size() > (1 << 20)) {
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, n < 0 ? std::strerror(errno) : "larger than 1 MiB"));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::unique_ptr<KeySource>> keysOf(const config::JwtSettings& s) {
  // A non-empty secret wins over a key file, and a key file over the JWKS URL.
  if (!s.Secret.empty()) {
    auto key = Key::Secret(s.Secret);
    if (!key) return Fail(Error::Wrap("app.jwt.secret", key.error()));
    return FixedKeys(KeySet{{std::move(*key)}});
  }
  if (!s.KeyFile.empty()) {
    auto text = readFile(s.KeyFile);
    if (!text) return Fail(Error::Wrap("app.jwt.keyFile", text.error()));
    std::vector<std::string> skipped;
    auto keys = ParseKeys(*text, true, &skipped);
    if (!keys) return Fail(Error::Wrap("app.jwt.keyFile " + s.KeyFile, keys.error()));
    // Entries the parse skipped do not fail start-up; each one is logged with its reason.
    for (const std::string& why : skipped) {
      logger::Warn("key file entry left out", {{"file", s.KeyFile}, {"reason", why}});
    }
    return FixedKeys(std::move(*keys));
  }
  auto source = JwksSource::Start([url = s.JwksUrl, ca = s.CaFile] { return FetchHttps(url, ca); }, s.JwksUrl,
                                  std::chrono::seconds(s.JwksRefreshInterval));
  if (!source) return Fail(Error::Wrap("app.jwt.jwksUrl", source.error()));
  return std::unique_ptr<KeySource>(std::move(*source));
}

// A NumericDate claim: absent is fine, another type is not.
Result<std::optional<double>> dateClaim(const Map& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->second.IsNumber()) return Fail(fmt::format("token {} is not a number", name));
  return std::optional<double>(it->second.ToDouble());
}

bool audienceMatches(const Value& aud, const std::vector<std::string>& wanted) {
  auto wants = [&wanted](const Value& v) {
    return v.IsString() && std::find(wanted.begin(), wanted.end(), v.AsString()) != wanted.end();
  };
  // In a list, one wanted string is enough and members that are not strings are ignored; a single
  // value must itself be a wanted string.
  if (aud.IsList()) return std::any_of(aud.AsList().begin(), aud.AsList().end(), wants);
  return wants(aud);
}

Verifier::Verdict invalid(std::string reason) { return {Verifier::Outcome::kInvalid, nullptr, std::move(reason)}; }

}  // namespace

Result<std::shared_ptr<Verifier>> Verifier::New(const config::JwtSettings& settings) {
  auto keys = keysOf(settings);
  if (!keys) return Fail(keys.error());
  return std::make_shared<Verifier>(settings, std::move(*keys));
}

Verifier::Verifier(const config::JwtSettings& settings, std::unique_ptr<KeySource> keys)
    : keys_(std::move(keys)),
      algorithms_(settings.Algorithms.begin(), settings.Algorithms.end()),
      issuer_(settings.Issuer),
      audience_(settings.Audience),
      leeway_(settings.Leeway),
      role_claim_(settings.RoleClaim) {}

Verifier::Verdict Verifier::Verify(std::string_view token, bool may_wait) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Verify(token, may_wait, now.count());
}

Verifier::Verdict Verifier::Verify(std::string_view text, bool may_wait, int64_t now) const {
  KeySource::Snapshot snap = keys_->Current();
  // The cache is keyed by the current generation, so a replaced key set misses and forces a full
  // check.
  if (auto caller = cache_.Get(text, snap.generation, now)) return {Outcome::kValid, std::move(caller), {}};

  auto token = ParseToken(text);
  if (!token) return invalid(token.error().Text());
  std::optional<Alg> alg = AlgByName(token->alg);
  // An empty allowed set admits every algorithm AlgByName knows; a name it does not know is
  // refused either way.
  if (!alg || (!algorithms_.empty() && algorithms_.count(token->alg) == 0)) return invalid("algorithm not allowed");

  std::vector<const Key*> candidates = snap.keys->Candidates(*alg, token->kid);
  // The keys are refreshed only when the token names a kid that no key in the set carries. A known
  // kid whose keys refuse this algorithm falls through to "algorithm not allowed".
  if (candidates.empty() && token->kid) {
    const bool known = std::any_of(snap.keys->keys.begin(), snap.keys->keys.end(),
                                   [&](const auto& k) { return k->Kid() == *token->kid; });
    if (!known) {
      switch (keys_->RefreshUnknownKid(may_wait)) {
        case KeySource::Refresh::kWait:
          return {Outcome::kWait, nullptr, {}};
        case KeySource::Refresh::kRefreshed:
          // The snapshot is read again so that both the candidates and the generation passed to
          // the cache belong to the refreshed set.
          snap = keys_->Current();
          candidates = snap.keys->Candidates(*alg, token->kid);
          break;
        case KeySource::Refresh::kNo:
          break;
      }
      if (candidates.empty()) return invalid("unknown key id");
    }
  }
  if (candidates.empty()) return invalid("algorithm not allowed");
  const bool signed_ok = std::any_of(candidates.begin(), candidates.end(), [&](const Key* k) {
    return k->Verify(*alg, token->signing_input, token->signature);
  });
  if (!signed_ok) return invalid("invalid signature");

  // A token without "exp" is cached with no time limit, until the key generation changes.
  int64_t expires = kForever;
  if (std::string why = checkClaims(token->claims, now, expires); !why.empty()) return invalid(std::move(why));

  auto caller = std::make_shared<http::Caller>();
  auto role = token->claims.find(role_claim_);
  if (role != token->claims.end() && role->second.IsString()) caller->role = role->second.AsString();
  auto claims = json::Marshal(Value(std::move(token->claims)));
  if (!claims) return invalid("token claims cannot be encoded");
  caller->claims = std::move(*claims);
  cache_.Put(text, snap.generation, expires, caller);
  return {Outcome::kValid, std::move(caller), {}};
}

std::string Verifier::checkClaims(const Map& claims, int64_t now, int64_t& expires) const {
  auto exp = dateClaim(claims, "exp");
  if (!exp) return exp.error().Text();
  auto nbf = dateClaim(claims, "nbf");
  if (!nbf) return nbf.error().Text();
  const double t = static_cast<double>(now);
  if (*exp) {
    // Valid while now < exp + leeway: the last whole second before that.
    double end = std::ceil(**exp + static_cast<double>(leeway_)) - 1;
    if (t > end) return "token expired";
    // Values at or past 9.2e18 stay kForever, so the cast to int64 cannot overflow.
    expires = end >= 9.2e18 ? kForever : static_cast<int64_t>(end);
  }
  // Leeway applies on this side too: with nbf 1000 and leeway 30, the token is accepted from now
  // 970.
  if (*nbf && t + static_cast<double>(leeway_) < **nbf) return "token not yet valid";
  if (!issuer_.empty()) {
    auto iss = claims.find("iss");
    // The issuer must equal the configured one as a JSON value, so an "iss" that is not a string
    // never matches.
    if (iss == claims.end() || iss->second != Value(issuer_)) return "wrong issuer";
  }
  if (!audience_.empty()) {
    auto aud = claims.find("aud");
    if (aud == claims.end() || !audienceMatches(aud->second, audience_)) return "wrong audience";
  }
  return {};
}

}  // namespace pelk::auth
