// The SQL Server adapter: routine calls.

#include <cctype>

#include <fmt/format.h>

#include "db/mssql/internal.h"
#include "db/mssql/mssql_db.h"
#include "db/odbc/generic.h"
#include "db/odbc/utf16.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {

using odbc::Bind;

namespace {

// A catalogue name as it can stand in a statement: bare when it is a plain
// identifier, else in brackets with "]" doubled.
std::string sqlName(std::string_view name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (plain) return std::string(name);
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// The placeholder of one argument.  NULL is written as the literal: bound,
// it would travel as a typed text that SQL Server refuses to convert to
// binary parameters.
std::string placeholder(const Value& v, std::vector<Bind>& binds) {
  if (v.IsNull()) return "NULL";
  binds.push_back(Bind::In(v));
  return "?";
}

const std::string& parName(const RpcBody& body, size_t i) {
  static const std::string kNone;
  return i < body.Pars.size() ? body.Pars[i] : kNone;
}

const Parameter* findParam(const Routine& r, const std::string& name) {
  for (const Parameter& p : r.Params) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// A call statement and its binds, in placeholder order.
struct callStatement {
  std::string sql;
  std::vector<Bind> binds;
};

// "select schema.f (?, DEFAULT, ?)" or "EXEC schema.p @x = ?, @z = ?".
Result<callStatement> buildCall(const Routine& r, const RpcBody& body) {
  const std::string target = sqlName(r.Schema) + "." + sqlName(r.Name);
  callStatement call;
  if (r.Type == "FUNCTION") {
    // A scalar function takes its arguments by position only: every
    // parameter gets a slot, DEFAULT where the request names no value.
    std::vector<const Value*> slots(r.Params.size(), nullptr);
    std::vector<const Value*> positional;
    for (size_t i = 0; i < body.Args.size(); ++i) {
      const std::string& name = parName(body, i);
      if (name.empty()) {
        positional.push_back(&body.Args[i]);
        continue;
      }
      const Parameter* p = findParam(r, name);
      if (p == nullptr) return Fail(fmt::format("function {} has no parameter {}", r.Name, name));
      slots[p - r.Params.data()] = &body.Args[i];
    }
    size_t next = 0;
    for (const Value* v : positional) {
      while (next < slots.size() && slots[next] != nullptr) ++next;
      if (next == slots.size()) return Fail(fmt::format("too many arguments for function {}", r.Name));
      slots[next] = v;
    }
    std::string list;
    for (size_t j = 0; j < slots.size(); ++j) {
      if (j > 0) list += ", ";
      list += slots[j] == nullptr ? "DEFAULT" : placeholder(*slots[j], call.binds);
    }
    call.sql = fmt::format("select {} ({})", target, list);
    return call;
  }
  // A procedure takes its arguments by name, so that each value reaches the
  // parameter it was given for, whichever others are left out.  T-SQL wants
  // positional arguments before named ones.
  call.sql = "EXEC " + target;
  bool first = true;
  for (bool named : {false, true}) {
    for (size_t i = 0; i < body.Args.size(); ++i) {
      const std::string& name = parName(body, i);
      if (name.empty() == named) continue;
      std::string item;
      if (named) {
        const Parameter* p = findParam(r, name);
        if (p == nullptr) return Fail(fmt::format("procedure {} has no parameter {}", r.Name, name));
        item = "@" + p->Name + " = ";
      }
      item += placeholder(body.Args[i], call.binds);
      call.sql += (first ? " " : ", ") + item;
      first = false;
    }
  }
  return call;
}

// Session objects.  A pooled session keeps its temporary tables and session
// context from one request to the next, so each call drops or clears what an
// earlier call left before it stores its own.
constexpr const char* kSetPair = "EXEC sp_set_session_context @key = ?, @value = ?";
constexpr const char* kClearPair = "EXEC sp_set_session_context @key = ?, @value = NULL";
// A session-context value holds 8 000 bytes: 4 000 UTF-16 units.
constexpr size_t kSessionContextUnits = 4000;
constexpr const char* kClearResponse =
    "EXEC sp_set_session_context @key = N'response.headers', @value = NULL; "
    "EXEC sp_set_session_context @key = N'response.status', @value = NULL";
constexpr const char* kSessionTable =
    "IF OBJECT_ID('tempdb..#session_context') IS NOT NULL DROP TABLE #session_context; "
    "CREATE TABLE #session_context (name NVARCHAR(256), value NVARCHAR(MAX))";
constexpr const char* kFilesTable =
    "IF OBJECT_ID('tempdb..#pelk_files') IS NOT NULL DROP TABLE #pelk_files; "
    "CREATE TABLE #pelk_files (name NVARCHAR(MAX), file_name NVARCHAR(MAX), file_mime NVARCHAR(MAX), "
    "file_content VARBINARY(MAX))";
constexpr const char* kInsertFile =
    "INSERT INTO #pelk_files (name, file_name, file_mime, file_content) VALUES (?, ?, ?, ?)";
constexpr const char* kResponseFromContext =
    "SELECT CAST(SESSION_CONTEXT(N'response.headers') AS NVARCHAR(MAX)) AS headers, "
    "CAST(SESSION_CONTEXT(N'response.status') AS NVARCHAR(4000)) AS status";
constexpr const char* kResponseFromTable =
    "SELECT (SELECT TOP 1 value FROM #session_context WHERE name = N'response.headers') AS headers, "
    "(SELECT TOP 1 value FROM #session_context WHERE name = N'response.status') AS status";

Status exec(const Context& ctx, odbc::Conn& conn, std::string_view sql, const std::vector<Bind>& binds,
            const char* code, const char* message) {
  if (Result<odbc::ExecResult> r = conn.Exec(ctx, sql, binds); !r) {
    return Fail(misc::internalError(code, message, r.error()));
  }
  return Ok();
}

Status storeFiles(const Context& ctx, odbc::Conn& conn, const std::vector<File>& files) {
  if (Status st = exec(ctx, conn, kFilesTable, {}, "PELK019", "Error create temp table pelk_files"); !st) return st;
  for (const File& f : files) {
    std::vector<Bind> binds = {Bind::In(f.Name), Bind::In(f.FileName), Bind::In(f.MimeType),
                               Bind::In(Bytes{f.Content})};
    if (Status st = exec(ctx, conn, kInsertFile, binds, "PELK020", "Error upload files to pelk_files table"); !st) {
      return st;
    }
  }
  return Ok();
}

Status readResponse(const Context& ctx, odbc::Conn& conn, bool session_context, ExecuteRequestResult& out) {
  auto row = odbc::queryRow(ctx, conn, session_context ? kResponseFromContext : kResponseFromTable, {});
  if (!row) return Fail(misc::internalError("PELK021", "Error load response headers", row.error()));
  if (!*row || (*row)->size() < 2) return Ok();
  const Value& headers = (**row)[0];
  if (headers.IsBytes()) {
    out.ResponseHeaders = headers.AsBytes().data;
  } else {
    Result<std::optional<std::string>> text = odbc::textOf(headers);
    if (!text) return Fail(misc::internalError("PELK021", "Error load response headers", text.error()));
    out.ResponseHeaders = text->value_or("");
  }
  Result<std::optional<int64_t>> status = odbc::intOf((**row)[1]);
  if (!status) return Fail(misc::internalError("PELK022", "Error load response code", status.error()));
  out.ResponseCode = *status;
  return Ok();
}

}  // namespace

namespace mssql {

Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, bool session_context, bool clear_long) {
  std::string sql;
  std::vector<Bind> binds;
  if (session_context) {
    for (const Pair& p : pairs) {
      binds.push_back(Bind::In(p.Name));
      if (clear_long && odbc::Utf16Units(p.Value) > kSessionContextUnits) {
        sql += kClearPair;
      } else {
        sql += kSetPair;
        binds.push_back(Bind::In(p.Value));
      }
      sql += "; ";
    }
    sql += kClearResponse;
    return exec(ctx, conn, sql, binds, "PELK018", "Error save http request headers");
  }
  // The table is made afresh, which also drops an earlier call's response values.
  if (Status st = exec(ctx, conn, kSessionTable, {}, "PELK030", "Error create #session_context temp table"); !st) {
    return st;
  }
  if (pairs.empty()) return Ok();
  sql = "INSERT INTO #session_context (name, value) VALUES ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    sql += i == 0 ? "(?, ?)" : ", (?, ?)";
    binds.push_back(Bind::In(pairs[i].Name));
    binds.push_back(Bind::In(pairs[i].Value));
  }
  return exec(ctx, conn, sql, binds, "PELK018", "Error save http request headers");
}

}  // namespace mssql

Result<ExecuteRequestResult> MssqlDB::ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) {
  const Routine& routine = *body.Routine;
  const bool is_function = routine.Type == "FUNCTION";
  if (is_function && routine.RetType.value_or("") == "VARRAY") {
    return Fail(misc::badRequestError("PELK016", "Error in routine", "",
                                      Error("function with return type = VARRAY are not available")));
  }
  if (!is_function && routine.Type != "PROCEDURE") return Fail(misc::ErrUnrecognizedRoutineType(routine.Type));
  auto callError = [&](const Error& e) {
    return is_function ? misc::ErrExecuteFunction(routine.Name, e) : misc::ErrExecuteProcedure(routine.Name, e);
  };
  Result<callStatement> call = buildCall(routine, body);
  if (!call) return Fail(callError(call.error()));

  ExecuteRequestResult result;
  Status st = odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    if (Status s = mssql::storePairs(ctx, conn, pairs, server_.SessionContext(), false); !s) return s;
    if (Status s = storeFiles(ctx, conn, body.Files); !s) return s;
    if (is_function) {
      auto row = odbc::queryRow(ctx, conn, call->sql, call->binds);
      if (!row) return Fail(callError(row.error()));
      if (!*row || (*row)->empty()) return Fail(callError(Error("no rows in result set")));
      result.Result = std::move((**row)[0]);
    } else if (Result<odbc::ExecResult> r = conn.Exec(ctx, call->sql, call->binds); !r) {
      return Fail(callError(r.error()));
    }
    return readResponse(ctx, conn, server_.SessionContext(), result);
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace pelk::db
