// The OAuth protected-resource metadata of the MCP endpoints: where an
// agent that was answered 401 learns which authorization server issues the
// tokens the endpoint takes.  The document of the resource at path P is
// served at "/.well-known/oauth-protected-resource" + P, and the 401
// challenge of P names it in its "resource_metadata" parameter.
//
// URLs are built from the request's Host and, behind a proxy that ends TLS,
// "X-Forwarded-Proto: https"; a Host that is not a plain host[:port] gives
// no URL, so nothing a client sends reaches the challenge unchecked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace pelk::auth {

inline constexpr std::string_view kProtectedResourcePrefix = "/.well-known/oauth-protected-resource";

// "scheme://host" + `path` as the client reached this request, or nullopt
// when its Host is missing or malformed.
std::optional<std::string> AbsoluteUrl(const http::Request& r, std::string_view path);

// Serves the metadata document of the resource at `resource_path`:
// "resource", "authorization_servers" (the configured issuer, when there is
// one), "bearer_methods_supported" and "resource_name".
void ServeResourceMetadata(const http::Request& r, http::ResponseWriter& w, std::string_view resource_path,
                           const std::string& issuer, const std::string& name);

}  // namespace pelk::auth
