// The error record that reaches HTTP clients, the table of public codes and
// the error modes that decide how much of an error a client sees.
//
// An `ErrorWrapper` is a link in an error chain (see misc/result.h): wrap it
// with context freely, `FindWrapper` still finds it.  All functions are
// thread-safe; the code table is built once and read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::misc {

class ErrorWrapper final : public ErrorNode {
 public:
  int64_t Status = 0;  // HTTP status; 0 counts as 500
  std::string Code;
  std::string Hint;
  std::string Message;
  std::string Details;
  std::shared_ptr<const ErrorNode> cause;

  // "<code>: <message>", plus the details or the cause's text in debug mode.
  std::string Text() const override;
  std::shared_ptr<const ErrorNode> Cause() const override { return cause; }
  // Status, or 500 when 0.
  int64_t HTTPStatus() const { return Status == 0 ? 500 : Status; }
  // The form shown to a client in the current error mode.  The "hidden" mode
  // shows {"message":"Bad Request"} with status 400, except for 401 and 403,
  // which keep their status and show "Unauthorized" and "Forbidden".
  ErrorWrapper Public() const;
  // JSON with keys code, hint, message, details (empty optional ones left out),
  // HTML-escaped, followed by a line feed.
  std::string ToJSON() const;
};

// Wraps a record in an Error.
Error Wrap(ErrorWrapper w);
// The outermost ErrorWrapper of the chain, or nullptr.
const ErrorWrapper* FindWrapper(const Error& e);
// The record a client is answered with: a 503 record anywhere in the chain
// (the service is too busy, whatever step could not start because of it),
// else the outermost record; nullptr when the chain has none.
const ErrorWrapper* FindAnswer(const Error& e);

// "full" when debug is on, else "medium" or "hidden" from the configuration.
std::string ErrorMode();
// The cause's text in debug mode, else "".
std::string DebugInfo(const std::optional<Error>& cause);

// Constructors.
Error internalError(const std::string& code, const std::string& message, const std::optional<Error>& cause);
Error badRequestError(const std::string& code, const std::string& message, const std::string& hint,
                      const std::optional<Error>& cause);
Error notFoundError(const std::string& code, const std::string& message, const std::string& hint);
Error ErrRoutineNotFound(const std::string& routine);
Error ErrRoutineSingleParamNotMatch(const std::string& routine, const std::vector<std::string>& types);
Error ErrRoutineParamsNotMatch(const std::string& routine, const std::vector<std::string>& params);
Error ErrExecuteFunction(const std::string& routine, const Error& cause);
Error ErrExecuteProcedure(const std::string& routine, const Error& cause);
Error ErrPackageNotFound(const std::string& package, const Error& cause);
Error ErrUnknownRetType(const std::string& routine, const std::string& type);
Error ErrUnknownParamType(const std::string& routine, const std::string& type);
Error ErrUnrecognizedRoutineType(const std::string& type);
Error ErrInvalidJParamsTarget(const std::string& routine, const std::string& reason);
// "PELK051" with `cause`, unless the cause carries a refusal of its own (a
// wrapper other than "PELK050"), which is returned as it is.
Error ErrBuildSqlQuery(const Error& cause);
// "PELK056" (404): the database resolves no table under this name.
Error ErrTableNotFound(const std::string& table);
// "PELK060", 503: no pooled connection of a datasource became free within
// its poolTimeout, `waited`.
Error ErrPoolTimeout(std::chrono::milliseconds waited);
// "PELK070" (401): the route needs a bearer token and the request sent none.
Error ErrAuthorizationRequired();
// "PELK071" (401): the bearer token was refused for `reason` (a short text
// that names no part of the token).
Error ErrInvalidToken(const std::string& reason);
// "PELK072" (403): `role` may not run `operation` on `table`.
Error ErrOperationNotPermitted(const std::string& role, const std::string& operation, const std::string& table);

// The public text of a code, if the table has it.
struct publicErrorText {
  std::string message;
  std::string hint;
};
const publicErrorText* LookupPublic(const std::string& code);

// An error reported by a database server, in a form of our own.
class DatabaseError final : public ErrorNode {
 public:
  std::string Code;     // SQLSTATE (PostgreSQL) or "ORA-nnnnn"
  std::string Message;  // the server's message (Oracle: the full error text)
  std::string Hint;
  std::string Detail;
  int64_t Number = 0;  // Oracle error number, 0 elsewhere

  DatabaseError(std::string code, std::string message, std::string hint = {}, std::string detail = {},
                int64_t number = 0);
  std::string Text() const override;
};

Error NewDatabaseError(std::string code, std::string message, std::string hint = {}, std::string detail = {},
                       int64_t number = 0);

// A PostgreSQL error whose SQLSTATE begins with "PELK" becomes a 400 record
// carrying the routine's own code, message, hint and detail.
std::optional<Error> IsUserPostgresError(const Error& e);
// An Oracle application error (20000..20999) becomes a 400 record "PELK<number>".
std::optional<Error> IsUserOracleError(const Error& e);

}  // namespace pelk::misc
