/*
 * Names each status, renders a ClientError's text and builds errors that hold one. shortError
 * drops the context wrapped around a ClientError by building a new error from that node's text
 * alone.
 */
#include "db/ydb/status.h"

#include <memory>

namespace pelk::db::ydb {

std::string_view StatusName(StatusCode code) {
  switch (code) {
    case StatusCode::kBadRequest: return "BAD_REQUEST";
    case StatusCode::kUnauthorized: return "UNAUTHORIZED";
    case StatusCode::kInternalError: return "INTERNAL_ERROR";
    case StatusCode::kAborted: return "ABORTED";
    case StatusCode::kUnavailable: return "UNAVAILABLE";
    case StatusCode::kOverloaded: return "OVERLOADED";
    case StatusCode::kSchemeError: return "SCHEME_ERROR";
    case StatusCode::kGenericError: return "GENERIC_ERROR";
    case StatusCode::kTimeout: return "TIMEOUT";
    case StatusCode::kBadSession: return "BAD_SESSION";
    case StatusCode::kPreconditionFailed: return "PRECONDITION_FAILED";
    case StatusCode::kAlreadyExists: return "ALREADY_EXISTS";
    case StatusCode::kNotFound: return "NOT_FOUND";
    case StatusCode::kSessionExpired: return "SESSION_EXPIRED";
    case StatusCode::kCancelled: return "CANCELLED";
    case StatusCode::kUndetermined: return "UNDETERMINED";
    case StatusCode::kUnsupported: return "UNSUPPORTED";
    case StatusCode::kSessionBusy: return "SESSION_BUSY";
    case StatusCode::kExternalError: return "EXTERNAL_ERROR";
    case StatusCode::kTransportUnavailable: return "TRANSPORT_UNAVAILABLE";
    case StatusCode::kClientResourceExhausted: return "CLIENT_RESOURCE_EXHAUSTED";
    case StatusCode::kClientDeadlineExceeded: return "CLIENT_DEADLINE_EXCEEDED";
    case StatusCode::kClientCancelled: return "CLIENT_CANCELLED";
    case StatusCode::kClientUnauthenticated: return "CLIENT_UNAUTHENTICATED";
    case StatusCode::kClientInternalError: return "CLIENT_INTERNAL_ERROR";
  }
  // Reached only for a value outside the enumerators, since the switch names every one of them.
  return "UNKNOWN";
}

std::string ClientError::Text() const {
  std::string text(StatusName(code_));
  // Code SCHEME_ERROR with issues "Path not found" gives "SCHEME_ERROR: Path not found"; with no
  // issues the text is the bare name.
  if (!issues_.empty()) text += ": " + issues_;
  return text;
}

Error ClientFailure(StatusCode code, std::string issues) {
  return Error(std::make_shared<ClientError>(code, std::move(issues)));
}

Error shortError(const Error& err) {
  const ClientError* found = err.Find<ClientError>();
  if (found == nullptr) return err;
  // The result is built from text alone, so the status code and the other nodes of the original
  // chain are not carried into it.
  return Error(found->Text());
}

}  // namespace pelk::db::ydb
