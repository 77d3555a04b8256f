#include "http/cors.h"

#include <algorithm>
#include <cctype>

namespace pelk::http {
namespace {

constexpr std::string_view kPrefix = "Access-Control-";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The items of a comma-separated header value, trimmed; empty ones skipped.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The header names of a comma-separated list that are header names at all,
// joined again with ", ".  What the browser asked for is echoed only in this
// form, so a forged list cannot put anything else into the answer.
std::string headerNames(std::string_view list) {
  std::string out;
  for (std::string_view name : listItems(list)) {
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Headers a page may read without being told, those the connection itself
// carries, and those a browser never shows a page: none is worth exposing.
bool exposedAnyway(const std::string& name) {
  static const std::set<std::string, std::less<>> kNames = {
      "Cache-Control", "Connection", "Content-Language", "Content-Length", "Content-Type",      "Date", "Expires",
      "Last-Modified", "Pragma",     "Set-Cookie",       "Set-Cookie2",    "Transfer-Encoding", "Vary"};
  return kNames.count(name) > 0 || name.rfind(kPrefix, 0) == 0;
}

bool varies(const Headers& h, std::string_view what) {
  for (const std::string& value : h.Values("Vary")) {
    for (std::string_view item : listItems(value)) {
      if (item == "*" || lower(item) == lower(what)) return true;
    }
  }
  return false;
}

// Passes everything to the answer's own writer, and has the policy set the
// CORS headers once, just before the first byte fixes the header block.
class corsWriter final : public ForwardingWriter {
 public:
  corsWriter(ResponseWriter& inner, const CorsPolicy& policy, std::string origin)
      : ForwardingWriter(inner), policy_(policy), origin_(std::move(origin)) {}

  void Seal() {
    if (sealed_) return;
    sealed_ = true;
    policy_.Decorate(origin_, inner_.Header());
  }

 protected:
  void BeforeOutput() override { Seal(); }

 private:
  const CorsPolicy& policy_;
  std::string origin_;
  bool sealed_ = false;
};

class corsResponder final : public Responder {
 public:
  corsResponder(std::shared_ptr<Responder> inner, std::shared_ptr<const CorsPolicy> policy, std::string origin)
      : inner_(std::move(inner)), policy_(std::move(policy)), writer_(inner_->Writer(), *policy_, std::move(origin)) {}

  ResponseWriter& Writer() override { return writer_; }
  void Finish() override {
    writer_.Seal();
    inner_->Finish();
  }
  std::shared_ptr<boost::asio::io_context> Loop() override { return inner_->Loop(); }

 private:
  std::shared_ptr<Responder> inner_;
  std::shared_ptr<const CorsPolicy> policy_;
  corsWriter writer_;
};

}  // namespace

CorsPolicy::CorsPolicy(CorsOptions opts)
    : credentials_(opts.allow_credentials), max_age_(std::to_string(opts.max_age)) {
  for (const std::string& origin : opts.allow_origins) {
    if (origin == "*") {
      any_ = true;
    } else {
      origins_.insert(lower(origin));
    }
  }
  for (const std::string& name : opts.expose_headers) {
    std::string canonical = CanonicalHeaderKey(name);
    if (std::find(expose_.begin(), expose_.end(), canonical) == expose_.end()) expose_.push_back(std::move(canonical));
  }
}

bool CorsPolicy::Allows(std::string_view origin) const {
  if (origin.empty()) return false;
  return any_ || origins_.count(lower(origin)) > 0;
}

bool CorsPolicy::IsPreflight(const Request& r) {
  return r.method == "OPTIONS" && r.headers.Has("Origin") && r.headers.Has("Access-Control-Request-Method");
}

void CorsPolicy::allowOrigin(std::string_view origin, Headers& h) const {
  // A configured list answers with the caller's own origin, so the answer
  // differs by origin and caches must keep them apart.
  h.Set("Access-Control-Allow-Origin", any_ ? "*" : std::string(origin));
  if (credentials_) h.Set("Access-Control-Allow-Credentials", "true");
  if (!varies(h, "Origin")) h.Add("Vary", "Origin");
}

void CorsPolicy::AnswerPreflight(const Request& r, std::string_view methods, ResponseWriter& w) const {
  Headers& h = w.Header();
  allowOrigin(r.headers.Get("Origin"), h);
  h.Set("Access-Control-Allow-Methods", std::string(methods));
  std::string requested = headerNames(r.headers.Get("Access-Control-Request-Headers"));
  if (!requested.empty()) h.Set("Access-Control-Allow-Headers", std::move(requested));
  h.Set("Access-Control-Max-Age", max_age_);
  w.WriteHeader(204);
}

void CorsPolicy::Decorate(std::string_view origin, Headers& h) const {
  std::vector<std::string> owned;
  for (const auto& [name, values] : h.All()) {
    if (name.rfind(kPrefix, 0) == 0) owned.push_back(name);
  }
  for (const std::string& name : owned) h.Del(name);
  if (!Allows(origin)) return;

  std::string exposed;
  auto expose = [&exposed](const std::string& name) {
    if (!exposed.empty()) exposed += ", ";
    exposed += name;
  };
  for (const std::string& name : expose_) expose(name);
  for (const auto& [name, values] : h.All()) {
    if (!exposedAnyway(name) && std::find(expose_.begin(), expose_.end(), name) == expose_.end()) expose(name);
  }
  allowOrigin(origin, h);
  if (!exposed.empty()) h.Set("Access-Control-Expose-Headers", std::move(exposed));
}

Handler WithCors(std::shared_ptr<const CorsPolicy> policy, Handler handler) {
  return [policy = std::move(policy), handler = std::move(handler)](Request& r, ResponseWriter& w) {
    corsWriter out(w, *policy, r.headers.Get("Origin"));
    handler(r, out);
    out.Seal();
  };
}

AsyncHandler WithCors(std::shared_ptr<const CorsPolicy> policy, AsyncHandler handler) {
  return [policy = std::move(policy), handler = std::move(handler)](const std::shared_ptr<Request>& r,
                                                                    const std::shared_ptr<Responder>& out) {
    auto decorated = std::make_shared<corsResponder>(out, policy, r->headers.Get("Origin"));
    return handler(r, decorated);
  };
}

}  // namespace pelk::http
