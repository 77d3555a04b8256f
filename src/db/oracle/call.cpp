// The Oracle adapter: routine calls.

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "db/odbc/generic.h"
#include "db/oracle/internal.h"
#include "db/oracle/oracle_db.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {

using odbc::Bind;
using odbc::OutKind;

namespace oracle {

Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs, bool clear_response) {
  std::string sql = "BEGIN";
  std::vector<Bind> binds;
  for (const Pair& p : pairs) {
    const size_t k = binds.size() + 1;
    sql += fmt::format(" PELK_VARIABLES.SET_CONFIG(:{}, :{});", k, k + 1);
    binds.push_back(Bind::Named(fmt::format(":{}", k), p.Name));
    binds.push_back(Bind::Named(fmt::format(":{}", k + 1), p.Value));
  }
  if (clear_response) {
    sql +=
        " PELK_VARIABLES.SET_CONFIG('response.headers', NULL);"
        " PELK_VARIABLES.SET_CONFIG('response.status', NULL);";
  }
  if (binds.empty() && !clear_response) return Ok();
  sql += " END;";
  if (Result<odbc::ExecResult> r = conn.Exec(ctx, sql, binds); !r) {
    return Fail(misc::internalError("PELK018", "Error save http request headers", r.error()));
  }
  return Ok();
}

}  // namespace oracle

namespace {

constexpr const char* kInsertFile = "INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4)";
constexpr const char* kReadResponse =
    "SELECT PELK_VARIABLES.GET_CONFIG('response.headers') AS headers, "
    "PELK_VARIABLES.GET_CONFIG('response.status') AS status FROM DUAL";

// How a function's result comes back, by its return type.
enum class resultKind { kBytes, kTime, kClob, kNumber, kInteger, kBinaryFloat, kBinaryDouble, kText };

resultKind resultKindOf(const std::string& type) {
  if (type == "RAW" || type == "BLOB") return resultKind::kBytes;
  if (type == "DATE" || type == "TIMESTAMP" || type == "TIMESTAMP WITH TIME ZONE") return resultKind::kTime;
  if (type == "CLOB" || type == "NCLOB") return resultKind::kClob;
  if (type == "NUMBER" || type == "FLOAT") return resultKind::kNumber;
  if (type == "INTEGER") return resultKind::kInteger;
  if (type == "BINARY_FLOAT") return resultKind::kBinaryFloat;
  if (type == "BINARY_DOUBLE") return resultKind::kBinaryDouble;
  return resultKind::kText;
}

// The output bind of a result.  Decimal numbers travel as their text (see
// buildCall), so that no digit is lost to a double on the way.
Bind resultBind(resultKind kind) {
  switch (kind) {
    case resultKind::kBytes: return Bind::Out(OutKind::kBlob, 0, ":result");
    case resultKind::kTime: return Bind::Out(OutKind::kTime, 0, ":result");
    case resultKind::kClob: return Bind::Out(OutKind::kClob, 0, ":result");
    case resultKind::kNumber:
    case resultKind::kInteger: return Bind::Out(OutKind::kText, 128, ":result");
    case resultKind::kBinaryFloat:
    case resultKind::kBinaryDouble: return Bind::Out(OutKind::kNumber, 0, ":result");
    case resultKind::kText: break;
  }
  return Bind::Out(OutKind::kText, 4000, ":result");
}

// A NUMBER written by TO_CHAR(n, 'TM9'): its exact digits, an INTEGER as an
// integer when it fits in 64 bits.
Result<Value> numberValue(std::string_view raw, bool integer) {
  // TO_CHAR writes no zero before the decimal point (".5", "-.5").
  const bool negative = raw.starts_with('-');
  std::string text = negative ? "-" : "";
  if (raw.substr(negative ? 1 : 0).starts_with('.')) text += '0';
  text += raw.substr(negative ? 1 : 0);
  const bool number_text = !text.empty() && (text[0] == '-' || std::isdigit(static_cast<unsigned char>(text[0])));
  if (!number_text || !json::Valid(text)) return Fail(fmt::format("the result {} is not a number", json::Quote(text)));
  if (integer && text.find_first_of(".eE") == std::string::npos) {
    int64_t i = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(i);
  }
  return Value(Decimal{std::move(text)});
}

// A BINARY_FLOAT read through a double, with the shortest digits that
// read back to the same float (0.1, not 0.100000001490116).
double floatValue(double d) {
  if (!std::isfinite(d)) return d;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(d));
  double out = d;
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

Result<Value> resultValue(resultKind kind, Value out) {
  if (out.IsNull()) return Value();
  switch (kind) {
    case resultKind::kNumber:
    case resultKind::kInteger:
      if (!out.IsString()) return Fail("the number result is not a text");
      return numberValue(out.AsString(), kind == resultKind::kInteger);
    case resultKind::kBinaryFloat:
      if (!out.IsDouble()) return Fail("the number result is not a double");
      return Value(floatValue(out.AsDouble()));
    default: return out;
  }
}

// A catalogue name in double quotes: it then stands for exactly that name,
// whatever its case.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The parameter an argument name stands for: the catalogue's spelling, or
// the name upper-cased as the binders compare it.
const Parameter* findParam(const Routine& r, const std::string& name) {
  std::string wanted = name;
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Parameter& p : r.Params) {
    if (p.Name == name || p.Name == wanted) return &p;
  }
  return nullptr;
}

// The value an argument is sent as: a form field's values (a list of
// strings) stand for one value, so only a list of one is accepted.
Result<Value> argumentValue(const Routine& r, const std::string& name, const Value& v) {
  if (!v.IsList()) return v;
  const List& items = v.AsList();
  const bool form_values = std::all_of(items.begin(), items.end(), [](const Value& x) { return x.IsString(); });
  if (!form_values) return v;
  if (items.size() != 1) return Fail(misc::ErrRoutineParamsNotMatch(r.Name, {name}));
  return items.front();
}

// A call statement and its named binds.
struct callStatement {
  std::string sql;
  std::vector<Bind> binds;
  resultKind kind = resultKind::kText;
};

// "BEGIN :result := "PKG"."F"("A" => :2, "C" => :3); END;" or
// "BEGIN "PKG"."P"("X" => :1); END;".  Arguments go by name, so each value
// reaches the parameter it was given for whichever others are left out;
// unnamed ones go first, by position, as PL/SQL wants them.
Result<callStatement> buildCall(const Routine& r, const RpcBody& body) {
  const bool is_function = r.Type == "FUNCTION";
  callStatement call;
  if (is_function) {
    call.kind = resultKindOf(r.RetType.value_or(""));
    call.binds.push_back(resultBind(call.kind));
  }
  const size_t first = is_function ? 2 : 1;
  std::vector<std::string> positional, named;
  for (size_t i = 0; i < body.Args.size(); ++i) {
    const std::string& name = i < body.Pars.size() ? body.Pars[i] : std::string();
    Result<Value> value = argumentValue(r, name, body.Args[i]);
    if (!value) return Fail(value.error());
    std::string placeholder = fmt::format(":{}", first + i);
    if (name.empty()) {
      positional.push_back(placeholder);
    } else {
      const Parameter* p = findParam(r, name);
      if (p == nullptr) {
        Error e(fmt::format("{} {} has no parameter {}", is_function ? "function" : "procedure", r.Name, name));
        return Fail(is_function ? misc::ErrExecuteFunction(r.Name, e) : misc::ErrExecuteProcedure(r.Name, e));
      }
      named.push_back(quoted(p->Name) + " => " + placeholder);
    }
    call.binds.push_back(Bind::Named(std::move(placeholder), std::move(*value)));
  }
  std::string list;
  for (const std::vector<std::string>* part : {&positional, &named}) {
    for (const std::string& item : *part) list += (list.empty() ? "" : ", ") + item;
  }
  std::string target = quoted(r.Schema) + "." + quoted(r.Name);
  if (!list.empty()) target += "(" + list + ")";
  if (!is_function) {
    call.sql = "BEGIN " + target + "; END;";
  } else if (call.kind == resultKind::kNumber || call.kind == resultKind::kInteger) {
    // Text minimum format with a fixed decimal point: every digit, whatever
    // the session's language settings.
    call.sql = "BEGIN :result := TO_CHAR(" + target + ", 'TM9', 'NLS_NUMERIC_CHARACTERS=''.,'''); END;";
  } else {
    call.sql = "BEGIN :result := " + target + "; END;";
  }
  return call;
}

Status checkRoutine(const Routine& r) {
  auto refuse = [](const char* why) {
    return Fail(misc::badRequestError("PELK016", "Error in routine", "", Error(why)));
  };
  if (r.Type == "FUNCTION") {
    if (r.RetType.value_or("") == "VARRAY") return refuse("function with return type = VARRAY are not available");
    return Ok();
  }
  if (r.Type != "PROCEDURE") return Fail(misc::ErrUnrecognizedRoutineType(r.Type));
  for (const Parameter& p : r.Params) {
    if (p.InOut == "OUT") return refuse("procedures with OUT type parameters are not available");
  }
  return Ok();
}

Status storeFiles(const Context& ctx, odbc::Conn& conn, const std::vector<File>& files) {
  for (const File& f : files) {
    std::vector<Bind> binds = {Bind::Named(":1", f.Name), Bind::Named(":2", f.FileName), Bind::Named(":3", f.MimeType),
                               Bind::Named(":4", Bytes{f.Content})};
    if (Result<odbc::ExecResult> r = conn.Exec(ctx, kInsertFile, binds); !r) {
      return Fail(misc::internalError("PELK020", "Error upload files to pelk_files table", r.error()));
    }
  }
  return Ok();
}

Status readResponse(const Context& ctx, odbc::Conn& conn, ExecuteRequestResult& out) {
  auto row = odbc::queryRow(ctx, conn, kReadResponse, {});
  if (!row) return Fail(misc::internalError("PELK021", "Error load response headers", row.error()));
  if (!*row || (*row)->size() < 2) return Ok();
  Result<std::optional<std::string>> headers = odbc::textOf((**row)[0]);
  if (!headers) return Fail(misc::internalError("PELK021", "Error load response headers", headers.error()));
  out.ResponseHeaders = headers->value_or("");
  Result<std::optional<int64_t>> status = odbc::intOf((**row)[1]);
  if (!status) return Fail(misc::internalError("PELK022", "Error load response code", status.error()));
  out.ResponseCode = *status;
  return Ok();
}

}  // namespace

Result<ExecuteRequestResult> OracleDB::ExecuteRequest(const Context& ctx, const Pairs& pairs, const RpcBody& body) {
  const Routine& routine = *body.Routine;
  if (Status st = checkRoutine(routine); !st) return Fail(st.error());
  Result<callStatement> call = buildCall(routine, body);
  if (!call) return Fail(call.error());
  const bool is_function = routine.Type == "FUNCTION";
  auto callError = [&](const Error& e) {
    return is_function ? misc::ErrExecuteFunction(routine.Name, e) : misc::ErrExecuteProcedure(routine.Name, e);
  };

  ExecuteRequestResult result;
  // The layer cancels the running statement (SQLCancel) as soon as `ctx` is
  // cancelled; the transaction is then rolled back.
  Status st = odbc::inTransaction(ctx, *pool_, [&](odbc::Conn& conn) -> Status {
    if (Status s = oracle::storePairs(ctx, conn, pairs, true); !s) return s;
    if (Status s = storeFiles(ctx, conn, body.Files); !s) return s;
    Result<odbc::ExecResult> r = conn.Exec(ctx, call->sql, call->binds);
    if (!r) return Fail(callError(r.error()));
    if (is_function) {
      Result<Value> v = resultValue(call->kind, r->out.empty() ? Value() : std::move(r->out.front()));
      if (!v) return Fail(callError(v.error()));
      result.Result = std::move(*v);
    }
    return readResponse(ctx, conn, result);
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace pelk::db
