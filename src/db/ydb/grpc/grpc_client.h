// The YDB client of this build: db/ydb/client.h spoken over YDB's public
// gRPC API.
//
// A driver opens one channel per endpoint (TLS with the system's roots, or
// the PEM file named by the runtime option "caFile"; plain for "grpc://"),
// sends the database path as "x-ydb-database" on every call, and with a
// login exchanges the static credentials for a token through the auth
// service, sent as "x-ydb-auth-ticket" and renewed when half its life is
// gone or when the server answers UNAUTHENTICATED; the password goes nowhere
// else.  Opening lists the database's endpoints (the proof that it answers);
// sessions are spread round-robin over them, the list is refreshed every
// `discovery_interval`, and an endpoint whose call failed at the transport
// is skipped until the next refresh; when every one is skipped, calls go to
// the connection string's endpoint (the seed).  The runtime option
// "seedOnly": "true" sends every call to the seed and lists nothing after
// opening.  Sessions are query-service sessions held by their attach
// stream; tables are described without a session, or on a table-service
// session made for the description when the server asks for one.
// Thread-safe as client.h asks.
#pragma once

#include <chrono>
#include <memory>

#include "db/ydb/client.h"

namespace pelk::db::ydb {

struct ClientSettings {
  std::chrono::milliseconds discovery_interval{60'000};
  // DeleteSession when a session ends, and at the driver's end.
  std::chrono::milliseconds delete_timeout{2'000};
  // Unary calls whose context has no deadline of its own.
  std::chrono::milliseconds call_timeout{30'000};
};

// Opens a driver, logs in when the parameters carry a login and lists the
// endpoints, all before `ctx` ends.  Errors are ClientErrors with the status
// YDB or the transport answered ("TRANSPORT_UNAVAILABLE: ...").
Result<std::unique_ptr<Driver>> OpenGrpcDriver(const Context& ctx, const ConnectionParams& params,
                                               const ClientSettings& settings);

}  // namespace pelk::db::ydb
