/*
 * Builds and keeps the connection state that the gRPC client shares: channel credentials taken
 * from the connection parameters, one channel per database node, the list of nodes to pick from,
 * and the login token. New makes the credentials first; the constructor then opens the seed
 * channel, which serves discovery and login. Discover replaces the endpoint list and Pick hands
 * endpoints out round-robin. Each call goes through Prepare, which sets the deadline and metadata
 * and fetches a token, and then through Failed, which sets nodes aside and drops rejected tokens.
 * mu_ guards the endpoint list, token_mu_ guards the token state, and login_mu_ lets only one
 * login run at a time.
 */
#include "db/ydb/grpc/transport.h"

#include <fstream>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "db/ydb/grpc/wire.h"
#include "json/json.h"
#include "misc/ascii.h"

namespace pelk::db::ydb {
namespace {

using Clock = std::chrono::steady_clock;

// The system's trust store; gRPC's own roots when it is not there.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
// Results of a select come in parts of up to some megabytes.
constexpr int kMaxMessage = 64 << 20;
// Without an expiry in the token, it is renewed after this long.
constexpr std::chrono::hours kTokenLife{1};

// Reads the whole file. If the file cannot be opened or read, the input stream is left failed, and
// that becomes a failure naming the path.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) return Fail(fmt::format("read CA file {}: cannot read it", path));
  return s.str();
}

// Plain channels are used when the connection is not secure. Otherwise the roots come from the
// caFile option, where a read failure is fatal, or else from the system trust store. If the trust
// store is missing, pem_root_certs stays empty and gRPC uses its own roots.
Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const ConnectionParams& p) {
  if (!p.secure) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  if (auto it = p.options.find("caFile"); it != p.options.end()) {
    Result<std::string> pem = ReadFile(it->second);
    if (!pem) return Fail(pem.error());
    tls.pem_root_certs = std::move(*pem);
  } else if (Result<std::string> pem = ReadFile(kSystemRoots)) {
    tls.pem_root_certs = std::move(*pem);
  }
  return grpc::SslCredentials(tls);
}

// Converts a steady-clock point to wall-clock time by carrying its distance from now over to the
// system clock. For example, a point 5 seconds ahead becomes system now plus 5 seconds, which is
// the form set_deadline is given.
std::chrono::system_clock::time_point SystemTime(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

// "host:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& host, uint32_t port) {
  // A colon in an address that is not yet bracketed is taken as IPv6. For example, "::1" with port
  // 2135 gives "[::1]:2135", while "node" gives "node:2135".
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The "exp" claim of a JSON Web Token (seconds since the epoch), or 0.
int64_t TokenExpiry(const std::string& token) {
  // The payload is the part between the first and the second dot. With fewer than two dots there
  // is no payload and the answer is 0.
  size_t a = token.find('.');
  size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos) return 0;
  std::string json;
  uint32_t acc = 0;
  int bits = 0;
  // Decodes base64 in both the URL-safe and the standard alphabet, stopping at the first other
  // character, such as padding. Each character adds 6 bits and each full 8 bits yields a byte, so
  // four characters give three bytes. Bits shifted off the top of acc have already been emitted.
  for (char c : std::string_view(token).substr(a + 1, b - a - 1)) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-' || c == '+' ? 62
            : c == '_' || c == '/' ? 63
                                   : -1;
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      json += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Returns 0 when the payload is not a JSON object, or when exp is missing or not an integer;
  // login reads 0 as no expiry.
  Result<Value> claims = json::Parse(json);
  if (!claims || !claims->IsMap()) return 0;
  auto exp = claims->AsMap().find("exp");
  return exp != claims->AsMap().end() && exp->second.IsInt() ? exp->second.AsInt() : 0;
}

// The runtime option "seedOnly": "true" (any letter case).
bool SeedOnlyOption(const ConnectionParams& p) {
  auto it = p.options.find("seedOnly");
  return it != p.options.end() && misc::EqualsIgnoringCase(it->second, "true");
}

}  // namespace

// The stubs read the member channel rather than the moved-from argument. This works because
// channel is declared, and so initialized, before them.
endpoint::endpoint(std::string addr, std::shared_ptr<grpc::Channel> ch)
    : address(std::move(addr)),
      channel(std::move(ch)),
      query(Ydb::Query::V1::QueryService::NewStub(channel)),
      table(Ydb::Table::V1::TableService::NewStub(channel)),
      scheme(Ydb::Scheme::V1::SchemeService::NewStub(channel)),
      discovery(Ydb::Discovery::V1::DiscoveryService::NewStub(channel)),
      auth(Ydb::Auth::V1::AuthService::NewStub(channel)) {}

// The constructor is private, so the shared_ptr is built with new rather than make_shared.
// Credentials are made first, so an unreadable CA file fails before any channel is opened.
Result<std::shared_ptr<connection>> connection::New(ConnectionParams params, ClientSettings settings) {
  Result<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(params);
  if (!creds) return Fail(creds.error());
  return std::shared_ptr<connection>(new connection(std::move(params), settings, std::move(*creds)));
}

// seed_ is opened in the initializer list and needs params_ and creds_, which are declared before
// it. Until the first Discover, the seed is the only endpoint.
connection::connection(ConnectionParams params, ClientSettings settings,
                       std::shared_ptr<grpc::ChannelCredentials> creds)
    : params_(std::move(params)),
      settings_(settings),
      creds_(std::move(creds)),
      seed_(open(params_.endpoint, "")),
      seed_only_(SeedOnlyOption(params_)),
      endpoints_{seed_} {}

std::shared_ptr<endpoint> connection::open(const std::string& address, const std::string& tls_name) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  // Keep-alive pings find a dead connection under a long-idle attach stream.
  // Such a connection carries no data for hours: the pings go on without
  // any (gRPC stops after two by default) and without calls.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A restarted node is found again within seconds, not minutes; a
  // connection attempt may take 5 seconds (the least it is given).
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5'000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10'000);
  // Each driver has its own connections, so closing one touches no other.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The seed is opened with an empty name and keeps the host of its own address. Discovered nodes
  // may carry a name that their certificate is checked against instead.
  if (!tls_name.empty() && params_.secure) args.SetSslTargetNameOverride(tls_name);
  return std::make_shared<endpoint>(address, grpc::CreateCustomChannel(address, creds_, args));
}

// next_ advances for every endpoint tried, including skipped ones. With three endpoints, next_ at
// 4 and endpoint 1 set aside, the loop skips index 1, returns index 2 and leaves next_ at 6.
// endpoints_ is never empty: it starts with the seed, and Discover puts the seed in when the list
// comes back empty.
std::shared_ptr<endpoint> connection::Pick() {
  std::lock_guard lock(mu_);
  const size_t n = endpoints_.size();
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<endpoint>& ep = endpoints_[next_++ % n];
    if (!ep->set_aside) return ep;
  }
  // Discovery may name nodes the gateway cannot reach (containers, port
  // forwarding, NAT) while the endpoint it was given serves.
  return seed_;
}

Status connection::Discover(const Context& ctx) {
  Ydb::Discovery::ListEndpointsRequest req;
  req.set_database(params_.database);
  Ydb::Discovery::ListEndpointsResponse resp;
  // Transport errors come from Unary, server errors from CheckStatus, and an answer that does not
  // unpack becomes a client internal error.
  Status st =
      Unary(ctx, *seed_, [&](grpc::ClientContext& c) { return seed_->discovery->ListEndpoints(&c, req, &resp); });
  if (!st) return st;
  const Ydb::Operations::Operation& op = resp.operation();
  if (Status s = wire::CheckStatus(op.status(), op.issues()); !s) return s;
  Ydb::Discovery::ListEndpointsResult result;
  if (!op.result().UnpackTo(&result))
    return Fail(ClientFailure(StatusCode::kClientInternalError, "malformed endpoint list"));
  if (seed_only_) {
    // The answer proves the database is there; its endpoints are not used.
    seed_->set_aside = false;
    return Ok();
  }

  // The current endpoints are copied under mu_ so that new channels are opened without holding the
  // lock. A listed address that is already known reuses its endpoint and channel. Callers still
  // holding a dropped endpoint keep it alive through their shared_ptr.
  std::unordered_map<std::string, std::shared_ptr<endpoint>> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& ep : endpoints_) known.emplace(ep->address, ep);
  }
  // The seed is added even if an earlier discovery left it out, so a listed seed address reuses
  // the seed's own channel.
  known.emplace(seed_->address, seed_);
  std::vector<std::shared_ptr<endpoint>> found;
  for (const Ydb::Discovery::EndpointInfo& e : result.endpoints()) {
    std::string address = HostPort(e.address(), e.port());
    auto it = known.find(address);
    found.push_back(it != known.end() ? it->second : open(address, e.ssl_target_name_override()));
  }
  if (found.empty()) found.push_back(seed_);
  // Every listed node, reused ones included, gets a new chance after this discovery.
  for (const auto& ep : found) ep->set_aside = false;
  std::lock_guard lock(mu_);
  endpoints_ = std::move(found);
  return Ok();
}

// Tries at most twice. The second attempt runs only when Failed reports a rejected token. Each
// attempt gets a fresh ClientContext and, through Prepare, a newly fetched token, because Failed
// has forgotten the first one.
Status connection::Unary(const Context& ctx, endpoint& ep, const Call& call) {
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return Fail(ctx.Err());
    grpc::ClientContext c;
    Result<std::string> sent = Prepare(ctx, c, settings_.call_timeout);
    if (!sent) return Fail(sent.error());
    grpc::Status st;
    {
      // A cancelled request cancels the call at once.
      std::stop_callback cancel(ctx.StopToken(), [&c] { c.TryCancel(); });
      st = call(c);
    }
    if (st.ok()) return Ok();
    // UNAVAILABLE sets ep aside and ends the call here. An UNAUTHENTICATED on the second attempt
    // also ends it.
    if (Failed(ep, st, *sent) && attempt == 0) continue;
    return Fail(wire::TransportFailure(st));
  }
}

void connection::setup(const Context& ctx, grpc::ClientContext& c, std::chrono::milliseconds fallback) const {
  // Time_point::max marks a context without a deadline. In that case a positive fallback counts
  // from now, and zero leaves the call with no deadline.
  if (ctx.Deadline() != Clock::time_point::max()) {
    c.set_deadline(SystemTime(ctx.Deadline()));
  } else if (fallback.count() > 0) {
    c.set_deadline(std::chrono::system_clock::now() + fallback);
  }
  c.AddMetadata("x-ydb-database", params_.database);
}

Result<std::string> connection::Prepare(const Context& ctx, grpc::ClientContext& c,
                                        std::chrono::milliseconds fallback) {
  setup(ctx, c, fallback);
  // Without a login no token is sent. The empty string returned here is what callers hand back to
  // Failed.
  if (params_.login.empty()) return std::string();
  Result<std::string> t = token(ctx);
  if (!t) return Fail(t.error());
  c.AddMetadata("x-ydb-auth-ticket", *t);
  return t;
}

// The token is cleared only while it is still the one that was sent, so a token another caller has
// renewed in the meantime survives. login passes an empty token, which clears nothing but an empty
// one.
bool connection::Failed(endpoint& ep, const grpc::Status& st, const std::string& token) {
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE) ep.set_aside = true;
  if (st.error_code() != grpc::StatusCode::UNAUTHENTICATED || params_.login.empty()) return false;
  std::lock_guard lock(token_mu_);
  if (token_ == token) token_.clear();
  return true;
}

// Uses double-checked locking. A fresh token is returned under token_mu_ alone. Otherwise
// login_mu_ lets one caller log in while the others wait, and those then find the renewed token at
// the second check. token_mu_ is not held during the network call.
Result<std::string> connection::token(const Context& ctx) {
  auto fresh = [this] { return !token_.empty() && Clock::now() < refresh_at_; };
  {
    std::lock_guard lock(token_mu_);
    if (fresh()) return token_;
  }
  std::lock_guard one(login_mu_);
  {
    std::lock_guard lock(token_mu_);
    if (fresh()) return token_;  // renewed by another caller meanwhile
  }
  Status st = login(ctx);
  std::lock_guard lock(token_mu_);
  if (!st) {
    // A token past its half life still serves while the server is away.
    if (!token_.empty() && Clock::now() < expires_at_) return token_;
    return Fail(st.error());
  }
  return token_;
}

// Calls the seed's auth stub directly instead of going through Unary. Unary's Prepare would call
// token() and lock login_mu_ again, on a thread that already holds it.
Status connection::login(const Context& ctx) {
  Ydb::Auth::LoginRequest req;
  req.set_user(params_.login);
  req.set_password(params_.password);
  Ydb::Auth::LoginResponse resp;
  if (ctx.Done()) return Fail(ctx.Err());
  grpc::ClientContext c;
  setup(ctx, c, settings_.call_timeout);
  grpc::Status st;
  {
    std::stop_callback cancel(ctx.StopToken(), [&c] { c.TryCancel(); });
    st = seed_->auth->Login(&c, req, &resp);
  }
  if (!st.ok()) {
    // Sets the seed aside on UNAVAILABLE; the answer about retrying is ignored here.
    Failed(*seed_, st, "");
    return Fail(wire::TransportFailure(st));
  }
  const Ydb::Operations::Operation& op = resp.operation();
  if (Status s = wire::CheckStatus(op.status(), op.issues()); !s) return s;
  Ydb::Auth::LoginResult result;
  if (!op.result().UnpackTo(&result) || result.token().empty()) {
    return Fail(ClientFailure(StatusCode::kClientInternalError, "login answered no token"));
  }
  // The life counts from when the answer arrived. It is the time left until exp, clamped at zero.
  // A token already past exp therefore gets refresh_at_ equal to now, and the next token() call
  // logs in again.
  const Clock::time_point now = Clock::now();
  auto life = std::chrono::duration_cast<Clock::duration>(kTokenLife);
  if (int64_t exp = TokenExpiry(result.token()); exp > 0) {
    auto left = std::chrono::seconds(exp) - std::chrono::system_clock::now().time_since_epoch();
    life = std::max(std::chrono::duration_cast<Clock::duration>(left), Clock::duration::zero());
  }
  std::lock_guard lock(token_mu_);
  token_ = result.token();
  // Renewal is due at half the life and the hard end at the whole life. For example, exp 2 hours
  // away gives a refresh in 1 hour, and the token is still served after a failed renewal until the
  // 2 hours are over.
  refresh_at_ = now + life / 2;
  expires_at_ = now + life;
  return Ok();
}

}  // namespace pelk::db::ydb
