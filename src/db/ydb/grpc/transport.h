// What a driver and its sessions share: the database's endpoints with their
// channels, the credentials, and the set-up of every call.  Internal to the
// gRPC client.  Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "db/ydb/grpc/grpc_client.h"
#include "services/auth.grpc.pb.h"
#include "services/discovery.grpc.pb.h"
#include "services/query.grpc.pb.h"
#include "services/scheme.grpc.pb.h"
#include "services/table.grpc.pb.h"

namespace pelk::db::ydb {

// One node of the database: its channel and the stubs on it.
struct endpoint {
  endpoint(std::string address, std::shared_ptr<grpc::Channel> channel);

  const std::string address;  // "host:port"
  const std::shared_ptr<grpc::Channel> channel;
  const std::unique_ptr<Ydb::Query::V1::QueryService::Stub> query;
  const std::unique_ptr<Ydb::Table::V1::TableService::Stub> table;
  const std::unique_ptr<Ydb::Scheme::V1::SchemeService::Stub> scheme;
  const std::unique_ptr<Ydb::Discovery::V1::DiscoveryService::Stub> discovery;
  const std::unique_ptr<Ydb::Auth::V1::AuthService::Stub> auth;
  // A call failed at the transport: no new session goes here until the
  // next discovery.
  std::atomic<bool> set_aside{false};
};

class connection {
 public:
  using Call = std::function<grpc::Status(grpc::ClientContext&)>;

  // Fails when the CA file named by the option "caFile" cannot be read.
  static Result<std::shared_ptr<connection>> New(ConnectionParams params, ClientSettings settings);

  const ClientSettings& Settings() const { return settings_; }

  // The next endpoint round-robin, skipping those set aside; the
  // connection string's endpoint (the seed) when every one is.
  std::shared_ptr<endpoint> Pick();
  // Lists the database's endpoints through the seed and makes them the set
  // to pick from (the seed alone when the list is empty); channels to
  // known addresses are kept, and nothing stays set aside.  With the
  // runtime option "seedOnly" the list is asked for (it proves the
  // database answers) and the seed stays the only endpoint.
  Status Discover(const Context& ctx);
  bool SeedOnly() const { return seed_only_; }

  // A unary call on `ep`.  `call` gets a context that carries the metadata,
  // ctx's deadline (or `call_timeout` when ctx has none) and is cancelled by
  // ctx's stop token.  A transport failure sets `ep` aside; UNAUTHENTICATED
  // renews the token and calls once more.  Errors: ctx.Err() when ctx ended
  // before the call, else wire::TransportFailure.
  Status Unary(const Context& ctx, endpoint& ep, const Call& call);

  // Fills `c` for a call: the metadata, and ctx's deadline when it has one
  // (else `fallback`, when not zero).  Returns the token sent ("" without a
  // login); fails when no token can be had.
  Result<std::string> Prepare(const Context& ctx, grpc::ClientContext& c, std::chrono::milliseconds fallback);
  // After a call on `ep` failed with `st`: sets `ep` aside on a transport
  // failure; on UNAUTHENTICATED forgets `token` and answers true, for one
  // more try with a new one.
  bool Failed(endpoint& ep, const grpc::Status& st, const std::string& token);

 private:
  connection(ConnectionParams params, ClientSettings settings, std::shared_ptr<grpc::ChannelCredentials> creds);
  std::shared_ptr<endpoint> open(const std::string& address, const std::string& tls_name);
  // The deadline and the database, without a token.
  void setup(const Context& ctx, grpc::ClientContext& c, std::chrono::milliseconds fallback) const;
  Result<std::string> token(const Context& ctx);
  // Exchanges the login and password for a token at the seed endpoint.
  Status login(const Context& ctx);

  const ConnectionParams params_;
  const ClientSettings settings_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  const std::shared_ptr<endpoint> seed_;
  const bool seed_only_;

  std::mutex mu_;
  std::vector<std::shared_ptr<endpoint>> endpoints_;
  size_t next_ = 0;

  std::mutex login_mu_;  // one login at a time
  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_;
  std::chrono::steady_clock::time_point expires_at_;
};

}  // namespace pelk::db::ydb
