// The Firebird adapter: routine calls.
//
// One call is one transaction: the header pairs go into the transaction's
// context variables in one statement, the files into PELK_FILES, then the
// call, then both response values in one statement, then the commit.  The
// statements stay prepared on the connection, so a call costs one exchange
// with the server per step.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "db/firebird/firebird_db.h"
#include "db/tx.h"
#include "misc/errors.h"

namespace pelk::db {

using fb::Conn;

namespace {

// Context values are read and written as long texts: the server's own type
// for them, VARCHAR(255), is too short for the headers of a browser request.
constexpr const char* kSetContextItem =
    "RDB$SET_CONTEXT('USER_TRANSACTION', ?, CAST(? AS VARCHAR(8191) CHARACTER SET UTF8))";
constexpr const char* kGetContext =
    "SELECT CAST(RDB$GET_CONTEXT('USER_TRANSACTION', 'response.headers') AS VARCHAR(8191) CHARACTER SET UTF8), "
    "RDB$GET_CONTEXT('USER_TRANSACTION', 'response.status') FROM RDB$DATABASE";
constexpr const char* kInsertFile =
    "INSERT INTO PELK_FILES (name, file_name, file_mime, file_content) VALUES (?, ?, ?, ?)";

std::string setContextSql(size_t pairs) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < pairs; ++i) {
    if (i > 0) sql += ", ";
    sql += kSetContextItem;
  }
  return sql + " FROM RDB$DATABASE";
}

std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

Error refused(const std::string& why) { return misc::badRequestError("PELK016", "Error in routine", "", Error(why)); }

// A form field's values stand for one value; a list of texts with more than
// one cannot be given to a single parameter.
std::optional<const Value*> singleValue(const Value& v) {
  bool form_list = v.IsList() && !v.AsList().empty() &&
                   std::all_of(v.AsList().begin(), v.AsList().end(), [](const Value& x) { return x.IsString(); });
  if (!form_list) return &v;
  if (v.AsList().size() == 1) return &v.AsList().front();
  return std::nullopt;
}

// "response.status" as an optional integer; blank is none.
Result<std::optional<int64_t>> statusValue(const Value& v) {
  if (v.IsNull()) return std::optional<int64_t>();
  if (!v.IsString()) return Fail("response.status is not a text");
  std::string_view s = v.AsString();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::optional<int64_t>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size())
    return Fail(fmt::format("response.status {} is not an integer", s));
  return std::optional<int64_t>(n);
}

}  // namespace

namespace fb {

Result<std::vector<const Value*>> orderedArgs(const RpcBody& body) {
  const Routine& r = *body.Routine;
  auto mismatch = [&] { return Fail(misc::ErrRoutineParamsNotMatch(r.Name, body.Pars)); };
  std::vector<const Value*> by_param(r.Params.size(), nullptr);
  for (size_t i = 0; i < body.Args.size(); ++i) {
    const std::string name = i < body.Pars.size() ? body.Pars[i] : "";
    size_t j = i;
    if (!name.empty()) {
      auto p = std::find_if(r.Params.begin(), r.Params.end(), [&](const Parameter& x) { return x.Name == name; });
      j = static_cast<size_t>(p - r.Params.begin());
    }
    if (j >= r.Params.size() || by_param[j] != nullptr) return mismatch();
    std::optional<const Value*> v = singleValue(body.Args[i]);
    if (!v) return mismatch();
    by_param[j] = *v;
  }
  // Arguments go by position and the server fills defaults only from the
  // end: a parameter left out before a given one cannot be expressed.
  std::vector<const Value*> out;
  bool gap = false;
  for (const Value* v : by_param) {
    if (v == nullptr) {
      gap = true;
    } else if (gap) {
      return mismatch();
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace fb

Status FirebirdDB::storePairs(const Context& ctx, Conn& conn, const Pairs& pairs) {
  if (pairs.empty()) return Ok();
  std::vector<Value> values;
  values.reserve(pairs.size() * 2);
  for (const Pair& p : pairs) {
    values.emplace_back(p.Name);
    values.emplace_back(p.Value);
  }
  std::vector<const Value*> ptrs;
  for (const Value& v : values) ptrs.push_back(&v);
  auto stmt = conn.Prepare(ctx, setContextSql(pairs.size()), true);
  Status s = stmt ? (*stmt)->Execute(ctx, ptrs) : Status(Fail(stmt.error()));
  if (!s) return Fail(misc::internalError("PELK018", "Error save http request headers", s.error()));
  return Ok();
}

Result<ExecuteRequestResult> FirebirdDB::ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) {
  const Routine& routine = *body.Routine;
  const bool is_function = routine.Type == "FUNCTION";
  if (is_function) {
    const std::string ret = routine.RetType.value_or("");
    if (!fb::isFieldTypeName(ret)) {
      return Fail(refused(fmt::format("function with return type = {} are not available", ret)));
    }
  } else if (routine.Type == "PROCEDURE") {
    if (std::any_of(routine.Params.begin(), routine.Params.end(),
                    [](const Parameter& p) { return p.InOut == "OUT"; })) {
      return Fail(refused("procedures with OUT type parameters are not available"));
    }
  } else {
    return Fail(misc::ErrUnrecognizedRoutineType(routine.Type));
  }
  Result<std::vector<const Value*>> args = fb::orderedArgs(body);
  if (!args) return Fail(args.error());

  std::string placeholders;
  for (size_t i = 0; i < args->size(); ++i) placeholders += i == 0 ? "?" : ",?";
  const std::string target = quoteIdent(routine.Schema) + "." + quoteIdent(routine.Name);
  const std::string sql = is_function     ? fmt::format("SELECT {}({}) FROM RDB$DATABASE", target, placeholders)
                          : args->empty() ? "EXECUTE PROCEDURE " + target
                                          : fmt::format("EXECUTE PROCEDURE {}({})", target, placeholders);

  Result<ConnPool::Lease> lease = begin(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  Conn& conn = **lease;
  auto fail = [&](const Error& e) { return Fail(handleSqlTxError([&conn] { return conn.Rollback(); }, e)); };

  if (Status s = storePairs(ctx, conn, pairs); !s) return fail(s.error());

  for (const File& f : body.Files) {
    Value name(f.Name), file_name(f.FileName), mime(f.MimeType), content(Bytes{f.Content});
    auto stmt = conn.Prepare(ctx, kInsertFile, true);
    Status s = stmt ? (*stmt)->Execute(ctx, {&name, &file_name, &mime, &content}) : Status(Fail(stmt.error()));
    if (!s) return fail(misc::internalError("PELK020", "Error upload files to pelk_files table", s.error()));
  }

  ExecuteRequestResult out;
  {
    auto callError = [&](const Error& e) {
      return is_function ? misc::ErrExecuteFunction(routine.Name, e) : misc::ErrExecuteProcedure(routine.Name, e);
    };
    std::vector<Value> row;
    auto stmt = conn.Prepare(ctx, sql, true);
    if (!stmt) return fail(callError(stmt.error()));
    if (Status s = (*stmt)->Execute(ctx, *args, is_function ? &row : nullptr); !s) return fail(callError(s.error()));
    if (!row.empty()) out.Result = std::move(row.front());
    if (routine.RetType == "BLOB") {
      // A blob result is bytes, whatever its sub-type; an empty one is none.
      if (out.Result.IsString()) out.Result = Value(Bytes{std::move(out.Result.AsString())});
      if (out.Result.IsBytes() && out.Result.AsBytes().data.empty()) out.Result = Value();
    }
  }

  std::vector<Value> back;
  auto stmt = conn.Prepare(ctx, kGetContext, true);
  Status s = stmt ? (*stmt)->Execute(ctx, {}, &back) : Status(Fail(stmt.error()));
  if (!s || back.size() != 2) {
    return fail(misc::internalError("PELK021", "Error load response headers",
                                    s ? Error("response values were not read") : s.error()));
  }
  if (back[0].IsString()) out.ResponseHeaders = std::move(back[0].AsString());
  Result<std::optional<int64_t>> code = statusValue(back[1]);
  if (!code) return fail(misc::internalError("PELK022", "Error load response code", code.error()));
  out.ResponseCode = *code;

  if (Status c = conn.Commit(); !c) return fail(misc::internalError("PELK023", "Error commit transaction", c.error()));
  return out;
}

}  // namespace pelk::db
