// The failures a YDB client reports, and the shortening of error chains that
// carry one.
//
// A client turns every failed call into a `ClientError`: the status YDB
// answered (or the client's own status for transport failures) and the
// issue messages that came with it.  The retrier decides on the status; the
// adapter shows the text.  Error nodes are immutable: share them freely.
#pragma once

#include <string>
#include <string_view>

#include "misc/result.h"

namespace pelk::db::ydb {

enum class StatusCode {
  // Answered by the server.
  kBadRequest,
  kUnauthorized,
  kInternalError,
  kAborted,
  kUnavailable,
  kOverloaded,
  kSchemeError,
  kGenericError,
  kTimeout,
  kBadSession,
  kPreconditionFailed,
  kAlreadyExists,
  kNotFound,
  kSessionExpired,
  kCancelled,
  kUndetermined,
  kUnsupported,
  kSessionBusy,
  kExternalError,
  // Found by the client.
  kTransportUnavailable,     // the endpoint did not answer or the connection broke
  kClientResourceExhausted,  // the transport refused for lack of resources
  kClientDeadlineExceeded,
  kClientCancelled,
  kClientUnauthenticated,
  kClientInternalError,
};

// YDB's own name of the status: "ABORTED", "TRANSPORT_UNAVAILABLE", ...
std::string_view StatusName(StatusCode code);

// A failed YDB call.  Its text is the status name, followed by ": " and the
// issue messages when there are any ("SCHEME_ERROR: Path not found").
class ClientError final : public ErrorNode {
 public:
  ClientError(StatusCode code, std::string issues) : code_(code), issues_(std::move(issues)) {}
  std::string Text() const override;
  StatusCode Code() const { return code_; }
  const std::string& Issues() const { return issues_; }

 private:
  StatusCode code_;
  std::string issues_;
};

// An Error holding one ClientError.
Error ClientFailure(StatusCode code, std::string issues = {});

// When the chain of `err` holds a ClientError, a new plain error whose text
// is that ClientError's own text (the context wrapped around it dropped);
// any other error comes back unchanged.
Error shortError(const Error& err);

}  // namespace pelk::db::ydb
