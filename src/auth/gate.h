// The check every route passes before its handler while token verification
// is on: the bearer token of the Authorization header, once verified, makes
// the request's caller (its claims and role); a request without a token
// passes as the anonymous role where its route allows that, and is refused
// with 401 and a "WWW-Authenticate: Bearer" challenge where it does not.
//
// What a route needs follows from its pattern, so a route added later is
// checked without code of its own: "/status" needs nothing (probes call
// it); the reload endpoints always need a valid token; a route under
// "/pelk/{datasource}/" follows that datasource's "jwtRequired", and every
// other route "app.jwt.required".
//
// Read-only after construction: one gate serves every request thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/verifier.h"
#include "http/router.h"

namespace pelk::auth {

class TokenGate final : public http::Gate {
 public:
  // `required`: whether a request without a token is refused by default;
  // `datasources`: each datasource's name and its own setting, if any.
  TokenGate(std::shared_ptr<const Verifier> verifier, bool required,
            std::map<std::string, std::optional<bool>> datasources, bool mcp = false);

  bool Guards(std::string_view pattern) const override;
  Verdict Admit(std::string_view pattern, http::Request& r, http::ResponseWriter& w, bool may_wait) const override;

 private:
  // Whether a request to `pattern` without a token is refused.
  bool tokenRequired(std::string_view pattern) const;
  // The metadata URL a 401 on `pattern` names: MCP endpoints only.
  std::optional<std::string> metadataUrl(std::string_view pattern, const http::Request& r) const;

  std::shared_ptr<const Verifier> verifier_;
  bool required_;
  std::map<std::string, std::optional<bool>> datasources_;
  bool mcp_;
};

// The token of an Authorization header value using the Bearer scheme
// (any letter case, then spaces); nullopt for another scheme.
std::optional<std::string_view> BearerToken(std::string_view header);

}  // namespace pelk::auth
