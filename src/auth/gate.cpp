/*
 * Decides for each request whether its route's handler runs. Admit picks the Bearer token out of
 * the Authorization headers and refuses a second header. Without a token it either lets the
 * request pass as one shared anonymous caller or refuses it, as tokenRequired decides. With a
 * token it hands the token to the Verifier and turns the outcome into pass, wait or a 401 written
 * by refuse. tokenRequired resolves each datasource's setting by longest matching name prefix, and
 * metadataUrl adds the protected-resource link only to MCP endpoints when mcp_ is set. Guards
 * keeps "/status" and the metadata routes out of the gate.
 */
#include "auth/gate.h"

#include <fmt/format.h>

#include "auth/protected_resource.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "misc/handle_error.h"

namespace pelk::auth {
namespace {

// This is an ASCII-only case-insensitive comparison: adding 32 maps 'A'..'Z' onto 'a'..'z', and
// every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// 401 with the challenge of RFC 6750: bare when no token came, else naming
// why the token was refused; `metadata`, when given, is the URL of the
// resource's protected-resource metadata (RFC 9728).
void refuse(http::ResponseWriter& w, const std::optional<std::string>& reason,
            const std::optional<std::string>& metadata) {
  std::string challenge = "Bearer";
  if (metadata) challenge += fmt::format(" resource_metadata=\"{}\"", *metadata);
  if (!reason) {
    w.Header().Set("WWW-Authenticate", challenge);
    misc::handleError(misc::ErrAuthorizationRequired(), w);
    return;
  }
  // The comma separates resource_metadata from error when both appear, as in Bearer
  // resource_metadata="u", error="invalid_token", error_description="...".
  challenge += metadata ? "," : "";
  challenge += fmt::format(" error=\"invalid_token\", error_description=\"{}\"", *reason);
  w.Header().Set("WWW-Authenticate", challenge);
  misc::handleError(misc::ErrInvalidToken(*reason), w);
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer";
  // The scheme is matched without regard to case, so "BEARER abc" yields "abc".
  if (header.size() < kScheme.size() || !iequals(header.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = header.substr(kScheme.size());
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;  // another scheme, such as "Bearerx"
  size_t b = rest.find_first_not_of(' ');
  // "Bearer" alone, or followed only by spaces, gives an empty token rather than nullopt, so Admit
  // treats it as a token and passes it to the verifier.
  if (b == std::string_view::npos) return std::string_view();
  // In front only spaces are skipped, while at the end tabs are trimmed as well: for rest "  abc
  // \t", b is 2 and e is 4, giving "abc".
  size_t e = rest.find_last_not_of(" \t");
  return rest.substr(b, e - b + 1);
}

TokenGate::TokenGate(std::shared_ptr<const Verifier> verifier, bool required,
                     std::map<std::string, std::optional<bool>> datasources, bool mcp)
    : verifier_(std::move(verifier)), required_(required), datasources_(std::move(datasources)), mcp_(mcp) {}

bool TokenGate::Guards(std::string_view pattern) const {
  return pattern != "/status" && !pattern.starts_with(kProtectedResourcePrefix);
}

std::optional<std::string> TokenGate::metadataUrl(std::string_view pattern, const http::Request& r) const {
  if (!mcp_ || !pattern.starts_with("/pelk/") || !pattern.ends_with("/mcp")) return std::nullopt;
  return AbsoluteUrl(r, std::string(kProtectedResourcePrefix) + std::string(pattern));
}

bool TokenGate::tokenRequired(std::string_view pattern) const {
  if (pattern == "/reload") return true;
  // Datasource names may hold "/": the longest name whose prefix fits wins.
  const std::optional<bool>* setting = nullptr;
  size_t matched = 0;
  for (const auto& [name, required] : datasources_) {
    std::string prefix = "/pelk/" + name + "/";
    // The longer prefix wins. With names "a" and "a/b", pattern "/pelk/a/b/query" fits both, and
    // "/pelk/a/b/" (10 chars) replaces "/pelk/a/" (8).
    if (prefix.size() > matched && pattern.starts_with(prefix)) {
      matched = prefix.size();
      setting = &required;
    }
  }
  if (setting == nullptr) return required_;
  // A datasource's own reload endpoint, "/pelk/{name}/reload", needs a token whatever that
  // datasource's setting is.
  if (pattern.substr(matched) == "reload") return true;
  // A datasource without its own setting (nullopt) falls back to the global default.
  return setting->value_or(required_);
}

http::Gate::Verdict TokenGate::Admit(std::string_view pattern, http::Request& r, http::ResponseWriter& w,
                                     bool may_wait) const {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* found = r.headers.Find("Authorization");
  const std::vector<std::string>& values = found == nullptr ? kNone : *found;
  std::optional<std::string_view> token;
  // The last Bearer value wins. Values of other schemes are skipped here, but they still count
  // toward the header count checked next.
  for (const std::string& v : values) {
    if (auto t = BearerToken(v)) token = t;
  }
  // Once any value carries a Bearer token, a second Authorization header of whatever scheme makes
  // the request refused.
  if (token && values.size() > 1) {
    refuse(w, "more than one Authorization header", metadataUrl(pattern, r));
    return Verdict::kAnswered;
  }
  if (!token) {
    if (tokenRequired(pattern)) {
      refuse(w, std::nullopt, metadataUrl(pattern, r));
      return Verdict::kAnswered;
    }
    // One immutable caller, created on first use, is shared by every request that passes without a
    // token.
    static const auto kAnonymous = std::make_shared<const http::Caller>(
        http::Caller{"", std::string(Verifier::kAnonymous)});
    r.caller = kAnonymous;
    return Verdict::kPass;
  }
  Verifier::Verdict v = verifier_->Verify(*token, may_wait);
  switch (v.outcome) {
    // The verifier would have to block, for instance on a key fetch, and may_wait forbade that;
    // kWait hands the decision back to the caller of Admit.
    case Verifier::Outcome::kWait:
      return Verdict::kWait;
    case Verifier::Outcome::kInvalid:
      logger::Info("bearer token refused", {{"reason", v.reason}, {"path", r.path}, {"remote", r.remote_addr}});
      refuse(w, v.reason, metadataUrl(pattern, r));
      return Verdict::kAnswered;
    case Verifier::Outcome::kValid:
      break;
  }
  r.caller = std::move(v.caller);
  return Verdict::kPass;
}

}  // namespace pelk::auth
