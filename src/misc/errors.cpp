/*
 * Builds the error records that HTTP clients are answered with, holds the table of public code
 * texts, and turns database errors raised on purpose by routines into client errors. Each
 * constructor fills a record through `Make`, and `Wrap` puts it into an `Error` chain, keeping any
 * cause as the next link. When an answer is sent, `FindAnswer` picks the record, `Public` cuts it
 * down to what the current error mode allows, and `ToJSON` renders it. The debug flag and the
 * error mode come from `config::Global()` on every call, never from a cached copy.
 */
#include "misc/errors.h"

#include <map>

#include <fmt/format.h>

#include "config/config.h"
#include "json/json.h"

namespace pelk::misc {
namespace {

const std::map<std::string, publicErrorText>& Table() {
  // A function-local static, so it is built once, on first use, with thread-safe initialisation;
  // after that it is only read. An empty hint means the code has none, and `ToJSON` then leaves
  // the key out.
  static const std::map<std::string, publicErrorText> table = {
      {"PELK001", {"Routine not found", "Make sure that routine name is correct or try to reload application"}},
      {"PELK002", {"Routine parameters do not match", ""}},
      {"PELK003", {"Routine not found", "Make sure that routine name is correct or try to reload application"}},
      {"PELK004", {"Error get parameters of procedures and functions", ""}},
      {"PELK005", {"Error execute function", ""}},
      {"PELK006", {"Error execute procedure", ""}},
      {"PELK007", {"Error process request", ""}},
      {"PELK008", {"Error parse multipart request", ""}},
      {"PELK009", {"Error parse urlencoded request", ""}},
      {"PELK010", {"Error read multipart file data", ""}},
      {"PELK011", {"Error process request headers", ""}},
      {"PELK012", {"Error process response headers", ""}},
      {"PELK013", {"Error process output params", ""}},
      {"PELK014", {"Error reload cache", ""}},
      {"PELK015", {"Error process health check", ""}},
      {"PELK016", {"Error in routine", ""}},
      {"PELK017", {"Error start transaction", ""}},
      {"PELK018", {"Error save http request headers", ""}},
      {"PELK019", {"Error create temp table pelk_files", ""}},
      {"PELK020", {"Error upload files to pelk_files table", ""}},
      {"PELK021", {"Error load response headers", ""}},
      {"PELK022", {"Error load response code", ""}},
      {"PELK023", {"Error commit transaction", ""}},
      {"PELK024", {"Error execute validation procedure", ""}},
      {"PELK025", {"Error create package for temp variables", ""}},
      {"PELK026", {"Package not found", ""}},
      {"PELK027", {"Unknown return type", ""}},
      {"PELK028", {"Unknown parameter type", ""}},
      {"PELK029", {"Error create inner procedure for upload files", ""}},
      {"PELK030", {"Error create #session_context temp table", ""}},
      {"PELK031", {"Error get list of procedures and functions", ""}},
      {"PELK032", {"Unrecognized routine type", ""}},
      {"PELK033",
       {"Invalid jparams target",
        "Make sure the X-JParams header names an optional parameter of type json/jsonb/text/varchar"}},
      {"PELK050", {"Select failed", "Check order by parameters"}},
      {"PELK051", {"Error compile query from url", "Check request query parameters"}},
      {"PELK052", {"Query failed", ""}},
      {"PELK053", {"Unsupported Media Type", ""}},
      {"PELK054", {"Filter holds no condition", "Give every filter of an update or delete a value"}},
      {"PELK055", {"Row limit on a changing statement", "limit, offset and order apply to reads only"}},
      {"PELK056", {"Table not found", "Check the table name"}},
      {"PELK060", {"Datasource is busy", "Every connection of the datasource is in use; try again later"}},
      {"PELK065",
       {"Too many values for one statement", "SQL Server takes at most 2098 values in one statement: use fewer"}},
      {"PELK070", {"Authorization required", "Send a bearer token in the Authorization header"}},
      {"PELK071", {"Invalid token", "Send a valid, unexpired bearer token"}},
      {"PELK072", {"Operation not permitted", "The caller's role may not run this operation on this table"}},
      {"PELK075", {"Origin not allowed", "Add the page's origin to app.cors.allowOrigins"}},
      {"PELK076", {"Session not found", "Send initialize again to start a new session"}},
      {"PELK077", {"Unsupported protocol version", "Use 2025-11-25, 2025-06-18, 2025-03-26 or 2024-11-05"}},
  };
  return table;
}

// Read afresh on each call, so the details that records pick up follow the configuration as it
// stands at that moment.
bool Debug() { return config::Global().app.Debug; }

std::string ToLower(std::string s) {
  // The cast to unsigned char keeps `std::tolower` defined for bytes above 0x7F, which would
  // otherwise be passed as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns "" for empty or all-whitespace input. For example, "  ab \n" gives b = 2 and e = 3, so
// the length is e - b + 1 = 2 and the result is "ab".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A cause is linked into the chain as `cause`, and its text is copied into `Details` only when
// debug is on at the time the record is built.
ErrorWrapper Make(int64_t status, const std::string& code, const std::string& message, const std::string& hint,
                  const std::optional<Error>& cause) {
  ErrorWrapper w;
  w.Status = status;
  w.Code = code;
  w.Message = message;
  w.Hint = hint;
  if (cause) {
    w.cause = cause->Node();
    w.Details = DebugInfo(cause);
  }
  return w;
}

}  // namespace

// In debug mode only one extra text is added. With no cause, the record's own `Details` is used.
// With a wrapper as cause, that wrapper's `Details` is used, or else its own cause's text. With
// any other cause, that cause's text is used. When a cause is present, the outer `Details` is
// never added.
std::string ErrorWrapper::Text() const {
  std::string text = Code + ": " + Message;
  if (!Debug()) return text;
  std::string extra;
  if (!cause) {
    extra = Details;
  } else if (auto* inner = dynamic_cast<const ErrorWrapper*>(cause.get())) {
    if (!inner->Details.empty()) {
      extra = inner->Details;
    } else if (inner->cause) {
      extra = inner->cause->Text();
    }
  } else {
    extra = cause->Text();
  }
  if (!extra.empty()) text += ": " + extra;
  return text;
}

ErrorWrapper ErrorWrapper::Public() const {
  // "full" returns the record unchanged, `Details` and cause included. The other two modes build a
  // fresh record, so `Details` and cause are dropped.
  std::string mode = ErrorMode();
  if (mode == "full") return *this;
  ErrorWrapper out;
  if (mode == "hidden") {
    // A client must still learn that it has to authenticate, or that it may
    // not: those two statuses are kept, with nothing but their names.
    out.Status = Status == 401 || Status == 403 ? Status : 400;
    out.Message = Status == 401 ? "Unauthorized" : Status == 403 ? "Forbidden" : "Bad Request";
    return out;
  }
  out.Status = Status;
  out.Code = Code;
  out.Message = Message;
  out.Hint = Hint;
  // In medium mode, a code found in the table shows its public text. A "PELK" code that is missing
  // from the table, such as a routine's own "PELK20001", shows only "Database error". A code
  // without that prefix keeps its own message and hint.
  if (const publicErrorText* t = LookupPublic(Code)) {
    out.Message = t->message;
    out.Hint = t->hint;
  } else if (Code.rfind("PELK", 0) == 0) {
    out.Message = "Database error";
    out.Hint.clear();
  }
  // Strips the prefix that clients see, so "PELK060" becomes "060".
  if (out.Code.rfind("PELK", 0) == 0) out.Code = out.Code.substr(4);
  return out;
}

std::string ErrorWrapper::ToJSON() const {
  std::string out = "{";
  // A comma goes in only once something follows "{". "message" is always written, even when it is
  // empty, so the object is never "{}".
  auto member = [&](const char* key, const std::string& v) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendString(out, v);
  };
  if (!Code.empty()) member("code", Code);
  if (!Hint.empty()) member("hint", Hint);
  member("message", Message);
  if (!Details.empty()) member("details", Details);
  out += "}\n";
  return out;
}

Error Wrap(ErrorWrapper w) { return Error(std::make_shared<ErrorWrapper>(std::move(w))); }

const ErrorWrapper* FindWrapper(const Error& e) { return e.Find<ErrorWrapper>(); }

// Walks the whole chain from the outermost link. A 503 record found anywhere wins over every outer
// record. Without one, the outermost wrapper is returned.
const ErrorWrapper* FindAnswer(const Error& e) {
  for (const ErrorNode* n = e.Node().get(); n != nullptr; n = n->Cause().get()) {
    if (auto* w = dynamic_cast<const ErrorWrapper*>(n); w != nullptr && w->HTTPStatus() == 503) return w;
  }
  return FindWrapper(e);
}

// Debug overrides the configured mode. "medium" is matched without regard to case, and any other
// value, empty included, gives "hidden".
std::string ErrorMode() {
  const config::Conf& c = config::Global();
  if (c.app.Debug) return "full";
  if (ToLower(c.app.ErrorMode) == "medium") return "medium";
  return "hidden";
}

std::string DebugInfo(const std::optional<Error>& cause) {
  if (Debug() && cause) return cause->Text();
  return "";
}

const publicErrorText* LookupPublic(const std::string& code) {
  auto it = Table().find(code);
  // The pointer points into the static table, so it stays valid for the life of the process.
  return it == Table().end() ? nullptr : &it->second;
}

Error internalError(const std::string& code, const std::string& message, const std::optional<Error>& cause) {
  return Wrap(Make(500, code, message, "", cause));
}

Error badRequestError(const std::string& code, const std::string& message, const std::string& hint,
                      const std::optional<Error>& cause) {
  return Wrap(Make(400, code, message, hint, cause));
}

Error notFoundError(const std::string& code, const std::string& message, const std::string& hint) {
  return Wrap(Make(404, code, message, hint, std::nullopt));
}

Error ErrRoutineNotFound(const std::string& routine) {
  // The table lookup is dereferenced directly, which relies on this code being in the table.
  return notFoundError("PELK001", fmt::format("Routine {} was not found in app cache", routine),
                       LookupPublic("PELK001")->hint);
}

Error ErrRoutineSingleParamNotMatch(const std::string& routine, const std::vector<std::string>& types) {
  // For example, types {"json", "jsonb"} produce the hint "Make sure that routine has single
  // parameter of type [json jsonb]".
  return Wrap(Make(400, "PELK002", fmt::format("Routine {} doesnt match to corresponding parameters", routine),
                   fmt::format("Make sure that routine has single parameter of type [{}]", fmt::join(types, " ")),
                   std::nullopt));
}

Error ErrRoutineParamsNotMatch(const std::string& routine, const std::vector<std::string>& params) {
  // A parameter mismatch is answered with 404, the same status as an unknown routine. The
  // parameters are joined with commas, for example "f(a,b)".
  return notFoundError("PELK003",
                       fmt::format("Routine {}({}) doesn't exists in app cache", routine, fmt::join(params, ",")),
                       LookupPublic("PELK003")->hint);
}

Error ErrExecuteFunction(const std::string& routine, const Error& cause) {
  return internalError("PELK005", fmt::format("Error execute function \"{}\"", routine), cause);
}

Error ErrExecuteProcedure(const std::string& routine, const Error& cause) {
  return internalError("PELK006", fmt::format("Error execute procedure \"{}\"", routine), cause);
}

Error ErrPackageNotFound(const std::string& package, const Error& cause) {
  return Wrap(Make(404, "PELK026", fmt::format("Error package \"{}\" not found", package), "", cause));
}

Error ErrUnknownRetType(const std::string& routine, const std::string& type) {
  return internalError("PELK027", fmt::format("Unknown return type \"{}\" in \"{}\"", type, routine), std::nullopt);
}

Error ErrUnknownParamType(const std::string& routine, const std::string& type) {
  return internalError("PELK028", fmt::format("Unknown param type \"{}\" in \"{}\"", type, routine), std::nullopt);
}

Error ErrUnrecognizedRoutineType(const std::string& type) {
  return internalError("PELK032", fmt::format("Unrecognized routine type: {}", type), std::nullopt);
}

Error ErrInvalidJParamsTarget(const std::string& routine, const std::string& reason) {
  return badRequestError("PELK033", fmt::format("Invalid jparams target in routine {}: {}", routine, reason),
                         LookupPublic("PELK033")->hint, std::nullopt);
}

Error ErrBuildSqlQuery(const Error& cause) {
  // The builder's own refusals carry their codes; only PELK050 is shown as a cause.
  if (const ErrorWrapper* w = FindWrapper(cause); w != nullptr && w->Code != "PELK050") return cause;
  const publicErrorText* t = LookupPublic("PELK051");
  return badRequestError("PELK051", t->message, t->hint, cause);
}

Error ErrTableNotFound(const std::string& table) {
  const publicErrorText* t = LookupPublic("PELK056");
  // The quoted table name goes only into the cause, so it reaches the client as `Details` in debug
  // mode alone.
  return Wrap(Make(404, "PELK056", t->message, t->hint, Error(fmt::format("table {} does not exist", json::Quote(table)))));
}

Error ErrPoolTimeout(std::chrono::milliseconds waited) {
  return Wrap(Make(503, "PELK060",
                   fmt::format("No connection of the datasource became free within {:g} s", waited.count() / 1000.0),
                   LookupPublic("PELK060")->hint, std::nullopt));
}

Error ErrAuthorizationRequired() {
  const publicErrorText* t = LookupPublic("PELK070");
  return Wrap(Make(401, "PELK070", t->message, t->hint, std::nullopt));
}

Error ErrInvalidToken(const std::string& reason) {
  const publicErrorText* t = LookupPublic("PELK071");
  // The reason is appended to the table message, for example "Invalid token: expired".
  return Wrap(Make(401, "PELK071", fmt::format("{}: {}", t->message, reason), t->hint, std::nullopt));
}

Error ErrOperationNotPermitted(const std::string& role, const std::string& operation, const std::string& table) {
  const publicErrorText* t = LookupPublic("PELK072");
  return Wrap(Make(403, "PELK072",
                   fmt::format("Role {} may not {} on table {}", json::Quote(role), operation, json::Quote(table)),
                   t->hint, std::nullopt));
}

DatabaseError::DatabaseError(std::string code, std::string message, std::string hint, std::string detail,
                             int64_t number)
    : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)), Detail(std::move(detail)),
      Number(number) {}

std::string DatabaseError::Text() const {
  // Oracle messages already hold the full error text, so they are returned as they are. Other
  // servers get the PostgreSQL style, for example "ERROR: division by zero (SQLSTATE 22012)".
  if (Number != 0) return Message;
  return fmt::format("ERROR: {} (SQLSTATE {})", Message, Code);
}

Error NewDatabaseError(std::string code, std::string message, std::string hint, std::string detail, int64_t number) {
  return Error(std::make_shared<DatabaseError>(std::move(code), std::move(message), std::move(hint),
                                               std::move(detail), number));
}

std::optional<Error> IsUserPostgresError(const Error& e) {
  const DatabaseError* d = e.Find<DatabaseError>();
  // `Find` searches the whole chain. Oracle errors, which have a nonzero `Number`, are excluded
  // even when their code happens to begin with "PELK".
  if (d == nullptr || d->Number != 0 || d->Code.rfind("PELK", 0) != 0) return std::nullopt;
  ErrorWrapper w;
  w.Status = 400;
  w.Code = d->Code;
  w.Message = d->Message.empty() ? "Database error" : d->Message;
  w.Hint = d->Hint;
  w.Details = d->Detail;
  // The record keeps the entire original chain as its cause, not only the `DatabaseError` link.
  w.cause = e.Node();
  return Wrap(std::move(w));
}

std::optional<Error> IsUserOracleError(const Error& e) {
  const DatabaseError* d = e.Find<DatabaseError>();
  // Both ends of the range are included, so numbers 20000 and 20999 qualify.
  if (d == nullptr || d->Number < 20000 || d->Number > 20999) return std::nullopt;
  std::string text = d->Message;
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  text = Trim(text);
  if (size_t sep = text.find(": "); sep != std::string::npos) text = Trim(std::string_view(text).substr(sep + 2));
  ErrorWrapper w;
  w.Status = 400;
  w.Code = fmt::format("PELK{}", d->Number);
  w.Message = text;
  w.cause = e.Node();
  return Wrap(std::move(w));
}

}  // namespace pelk::misc
