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


namespace {

constexpr const char* kInsertFile = "INSERT INTO PELK_FILES(name,file_name,file_mime,file_content) VALUES(:1,:2,:3,:4)";
constexpr const char* kReadResponse =
    "PELK_VARIABLES.GET_CONFIG('response.headers') AS headers, PELK_VARIABLES.GET_CONFIG('response.status') AS "
    "status FROM DUAL";

// The most a PL/SQL VARCHAR2 or RAW holds, in bytes.
constexpr int64_t kPlsqlMax = 32767;

// How a function's result comes back, by its return type.
enum class resultKind { kBytes, kTime, kClob, kBlob, kNumber, kInteger, kBinaryFloat, kBinaryDouble, kText, kNText };

resultKind resultKindOf(const std::string& type) {
  if (type == "RAW") return resultKind::kBytes;
  if (type == "BLOB") return resultKind::kBlob;
  if (type == "DATE" || type == "TIMESTAMP" || type == "TIMESTAMP WITH TIME ZONE") return resultKind::kTime;
  if (type == "CLOB" || type == "NCLOB") return resultKind::kClob;
  if (type == "NUMBER" || type == "FLOAT") return resultKind::kNumber;
  if (type == "INTEGER") return resultKind::kInteger;
  if (type == "BINARY_FLOAT") return resultKind::kBinaryFloat;
  if (type == "BINARY_DOUBLE") return resultKind::kBinaryDouble;
  if (type == "NVARCHAR2" || type == "NCHAR") return resultKind::kNText;
  return resultKind::kText;
}

// A LOB result is handed to SQL through PELK_VARIABLES and read with the
// response values; a PL/SQL output bind would cut it at 32 767 bytes.
bool lobResult(resultKind kind) { return kind == resultKind::kClob || kind == resultKind::kBlob; }

// The output bind of a result.  Decimal numbers travel as their text (see
// buildCall), so that no digit is lost to a double on the way.  Texts are
// read whole, up to the 32 767 bytes PL/SQL returns: VARCHAR2 in the
// database's character set, national text in UTF-16 (two bytes a character).
Bind resultBind(resultKind kind) {
  switch (kind) {
    case resultKind::kBytes: return Bind::Out(OutKind::kBlob, kPlsqlMax, ":result");
    case resultKind::kTime: return Bind::Out(OutKind::kTime, 0, ":result");
    case resultKind::kNumber:
    case resultKind::kInteger: return Bind::Out(OutKind::kText, 128, ":result");
    case resultKind::kBinaryFloat:
    case resultKind::kBinaryDouble: return Bind::Out(OutKind::kNumber, 0, ":result");
    case resultKind::kNText: return Bind::Out(OutKind::kText, kPlsqlMax / 2, ":result");
    case resultKind::kClob:
    case resultKind::kBlob:
    case resultKind::kText: break;
  }
  Bind b = Bind::Out(OutKind::kText, kPlsqlMax, ":result");
  b.text_as = odbc::TextAs::kDatabase;
  return b;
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

bool isLobType(const std::string& type) { return type == "CLOB" || type == "NCLOB" || type == "BLOB"; }

// The placeholder or variable an argument goes in as.  LOB parameters take
// values longer than one PL/SQL bind through a variable filled piece by
// piece; IN OUT parameters are bound both ways (a LOB through its variable),
// and what comes back is not used: a procedure's result is its response.
std::string argumentOf(oracle::plsqlBlock& block, const Parameter* p, Value v) {
  const std::string type = p != nullptr ? p->Type : std::string();
  const bool in_out = p != nullptr && p->InOut == "IN/OUT";
  if (isLobType(type) && (in_out || oracle::plsqlBlock::TooLong(v))) return block.Lob(v, type == "BLOB");
  if (!in_out || v.IsBool()) return block.Bind(std::move(v));
  const bool national = type == "NVARCHAR2" || type == "NCHAR";
  OutKind kind = OutKind::kText;
  if (v.IsNumber() || (v.IsNull() && (type == "NUMBER" || type == "FLOAT" || type == "INTEGER"))) {
    kind = OutKind::kDecimal;
  } else if (v.IsBytes() || (v.IsNull() && type == "RAW")) {
    kind = OutKind::kBlob;
  } else if (v.IsTime() || (v.IsNull() && (type == "DATE" || type.starts_with("TIMESTAMP")))) {
    kind = OutKind::kTime;
  }
  // Text comes back in the parameter's own kind of characters, as much as
  // PL/SQL holds: 32 767 bytes, two of them for each national character.
  const bool text = kind == OutKind::kText;
  const odbc::TextAs text_as = text && !national ? odbc::TextAs::kDatabase : odbc::TextAs::kNational;
  int64_t size = 0;
  if (text) size = national ? kPlsqlMax / 2 : kPlsqlMax;
  if (kind == OutKind::kBlob) size = kPlsqlMax;
  return block.InOut(kind, std::move(v), size, text_as);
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
  if (is_function) call.kind = resultKindOf(r.RetType.value_or(""));
  const bool bound_result = is_function && !lobResult(call.kind);
  oracle::plsqlBlock block(bound_result ? 2 : 1);
  std::vector<std::string> positional, named;
  for (size_t i = 0; i < body.Args.size(); ++i) {
    const std::string& name = i < body.Pars.size() ? body.Pars[i] : std::string();
    Result<Value> value = argumentValue(r, name, body.Args[i]);
    if (!value) return Fail(value.error());
    const Parameter* p = nullptr;
    if (!name.empty()) {
      p = findParam(r, name);
      if (p == nullptr) {
        Error e(fmt::format("{} {} has no parameter {}", is_function ? "function" : "procedure", r.Name, name));
        return Fail(is_function ? misc::ErrExecuteFunction(r.Name, e) : misc::ErrExecuteProcedure(r.Name, e));
      }
    } else if (positional.size() < r.Params.size()) {
      p = &r.Params[positional.size()];
    }
    std::string argument = argumentOf(block, p, std::move(*value));
    if (name.empty()) {
      positional.push_back(std::move(argument));
    } else {
      named.push_back(quoted(p->Name) + " => " + argument);
    }
  }
  std::string list;
  for (const std::vector<std::string>* part : {&positional, &named}) {
    for (const std::string& item : *part) list += (list.empty() ? "" : ", ") + item;
  }
  std::string target = quoted(r.Schema) + "." + quoted(r.Name);
  if (!list.empty()) target += "(" + list + ")";
  if (!is_function) {
    block.Add(target + ";");
  } else if (call.kind == resultKind::kNumber || call.kind == resultKind::kInteger) {
    // Text minimum format with a fixed decimal point: every digit, whatever
    // the session's language settings.
    block.Add(":result := TO_CHAR(" + target + ", 'TM9', 'NLS_NUMERIC_CHARACTERS=''.,''');");
  } else if (call.kind == resultKind::kClob) {
    block.Add("PELK_VARIABLES.g_clob := " + target + ";");
  } else if (call.kind == resultKind::kBlob) {
    block.Add("PELK_VARIABLES.g_blob := " + target + ";");
  } else {
    block.Add(":result := " + target + ";");
  }
  call.sql = block.Sql();
  if (bound_result) call.binds.push_back(resultBind(call.kind));
  std::move(block.binds.begin(), block.binds.end(), std::back_inserter(call.binds));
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

// Reads the response values, and first the LOB result a function left in
// PELK_VARIABLES when it has one.
Status readResponse(const Context& ctx, odbc::Conn& conn, const callStatement& call, ExecuteRequestResult& out) {
  const bool lob = lobResult(call.kind);
  std::string sql = "SELECT ";
  if (lob) {
    sql += call.kind == resultKind::kBlob ? "PELK_VARIABLES.TAKE_BLOB AS result, " : "PELK_VARIABLES.TAKE_CLOB AS result, ";
  }
  auto row = odbc::queryRow(ctx, conn, sql + kReadResponse, {});
  if (!row) return Fail(misc::internalError("PELK021", "Error load response headers", row.error()));
  const size_t first = lob ? 1 : 0;
  if (!*row || (*row)->size() < first + 2) return Ok();
  if (lob) out.Result = std::move((**row)[0]);
  Result<std::optional<std::string>> headers = odbc::textOf((**row)[first]);
  if (!headers) return Fail(misc::internalError("PELK021", "Error load response headers", headers.error()));
  out.ResponseHeaders = headers->value_or("");
  Result<std::optional<int64_t>> status = odbc::intOf((**row)[first + 1]);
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
    if (Status s = oracle::storePairs(ctx, conn, pairs); !s) return s;
    if (Status s = storeFiles(ctx, conn, body.Files); !s) return s;
    Result<odbc::ExecResult> r = conn.Exec(ctx, call->sql, call->binds);
    if (!r) return Fail(callError(r.error()));
    if (is_function && !lobResult(call->kind)) {
      Result<Value> v = resultValue(call->kind, r->out.empty() ? Value() : std::move(r->out.front()));
      if (!v) return Fail(callError(v.error()));
      result.Result = std::move(*v);
    }
    return readResponse(ctx, conn, *call, result);
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace pelk::db
