#include "auth/protected_resource.h"

#include "json/json.h"
#include "json/value.h"

namespace pelk::auth {
namespace {

// A host name, an IPv4 address or a bracketed IPv6 address, and an optional
// port: the characters a Host header may hold and a URL may carry as is.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> AbsoluteUrl(const http::Request& r, std::string_view path) {
  if (!plainHost(r.host)) return std::nullopt;
  std::string proto = r.headers.Get("X-Forwarded-Proto");
  const char* scheme = proto == "https" || proto == "HTTPS" ? "https" : "http";
  std::string url = scheme;
  url += "://";
  url += r.host;
  url += path;
  return url;
}

void ServeResourceMetadata(const http::Request& r, http::ResponseWriter& w, std::string_view resource_path,
                           const std::string& issuer, const std::string& name) {
  Map doc;
  doc["resource"] = Value(AbsoluteUrl(r, resource_path).value_or(std::string(resource_path)));
  List servers;
  if (!issuer.empty()) servers.push_back(Value(issuer));
  doc["authorization_servers"] = Value(std::move(servers));
  doc["bearer_methods_supported"] = Value(List{Value("header")});
  doc["resource_name"] = Value(name);
  auto text = json::Marshal(Value(std::move(doc)));
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "max-age=300");
  w.WriteHeader(200);
  (void)w.Write(text ? *text : std::string("{}"));
}

}  // namespace pelk::auth
