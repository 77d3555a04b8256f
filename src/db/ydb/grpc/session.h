// Query-service sessions of the gRPC client.  Internal to it.
#pragma once

#include <memory>

#include "db/ydb/grpc/transport.h"

namespace pelk::db::ydb {

// Creates a session on the next endpoint and attaches to it: the session
// lives while its attach stream is open.  Succeeds once the server's first
// state message says SUCCESS; fails with that message's status, the
// transport's, or ctx.Err() when ctx ends first.
Result<std::unique_ptr<Session>> NewQuerySession(const Context& ctx, const std::shared_ptr<connection>& conn);

}  // namespace pelk::db::ydb
