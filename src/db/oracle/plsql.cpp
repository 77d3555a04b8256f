// The Oracle adapter: PL/SQL blocks with values of any size, and the
// header pairs stored through them.

#include <fmt/format.h>

#include "db/odbc/utf16.h"
#include "db/oracle/internal.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db::oracle {
namespace {

// Pieces a LOB variable is filled with: under the 32 767 bytes a bind may
// carry inside PL/SQL, text counted in UTF-16 units of up to four bytes each
// once in the database's character set.
constexpr size_t kTextPiece = 8000;
constexpr size_t kBytesPiece = 32000;

// The end of the next piece of `s` from `at`: at most `units` UTF-16 units,
// never inside a UTF-8 sequence.
size_t textPieceEnd(std::string_view s, size_t at) {
  size_t units = 0, i = at;
  while (i < s.size()) {
    auto [cp, len] = json::DecodeUtf8(s, i);
    if (len == 0) len = 1;
    const size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > kTextPiece) break;
    units += u;
    i += len;
  }
  return i;
}

// ORA-04068, ORA-04061, ORA-04065 and ORA-06508: the session's state of a
// package was discarded because the package was replaced.
bool packageStateDiscarded(const Error& e) {
  const misc::DatabaseError* d = e.Find<misc::DatabaseError>();
  return d != nullptr && (d->Number == 4068 || d->Number == 4061 || d->Number == 4065 || d->Number == 6508);
}

}  // namespace

std::string plsqlBlock::Bind(Value v, odbc::TextAs text_as) {
  std::string p = placeholder();
  odbc::Bind b = odbc::Bind::Named(p, std::move(v));
  b.text_as = text_as;
  binds.push_back(std::move(b));
  return p;
}

std::string plsqlBlock::InOut(odbc::OutKind kind, Value v, int64_t size, odbc::TextAs text_as) {
  std::string p = placeholder();
  odbc::Bind b = odbc::Bind::InOut(kind, std::move(v), size, p);
  b.text_as = text_as;
  binds.push_back(std::move(b));
  return p;
}

bool plsqlBlock::TooLong(const Value& v) {
  if (v.IsBytes()) return v.AsBytes().data.size() > kBytesPiece;
  return v.IsString() && v.AsString().size() > kTextPiece && odbc::Utf16Units(v.AsString()) > kTextPiece;
}

std::string plsqlBlock::Lob(const Value& v, bool binary) {
  const std::string name = fmt::format("pelk_lob{}", ++lobs_);
  declarations_ += fmt::format(" {} {};", name, binary ? "BLOB" : "CLOB");
  const std::string& data = v.IsBytes() ? v.AsBytes().data : v.IsString() ? v.AsString() : std::string();
  if (data.empty()) return name;  // NULL, as Oracle takes an empty text or RAW
  Add(fmt::format("DBMS_LOB.CREATETEMPORARY({}, TRUE);", name));
  for (size_t at = 0; at < data.size();) {
    if (binary) {
      const size_t n = std::min(kBytesPiece, data.size() - at);
      Add(fmt::format("DBMS_LOB.WRITEAPPEND({}, {}, {});", name, n, Bind(Value(Bytes{data.substr(at, n)}))));
      at += n;
    } else {
      const size_t end = textPieceEnd(data, at);
      Add(fmt::format("DBMS_LOB.APPEND({}, TO_CLOB({}));", name, Bind(Value(data.substr(at, end - at)))));
      at = end;
    }
  }
  return name;
}

std::string plsqlBlock::Sql() const {
  std::string sql = declarations_.empty() ? "BEGIN" : "DECLARE" + declarations_ + " BEGIN";
  return sql + body_ + " END;";
}

Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs) {
  plsqlBlock block;
  for (const Pair& p : pairs) {
    std::string key = block.Bind(Value(p.Name));
    std::string value = plsqlBlock::TooLong(Value(p.Value)) ? block.Lob(Value(p.Value), false) : block.Bind(Value(p.Value));
    block.Add(fmt::format("PELK_VARIABLES.SET_CONFIG({}, {});", key, value));
  }
  block.Add("PELK_VARIABLES.SET_CONFIG('response.headers', NULL);");
  block.Add("PELK_VARIABLES.SET_CONFIG('response.status', NULL);");
  const std::string sql = block.Sql();
  Result<odbc::ExecResult> r = conn.Exec(ctx, sql, block.binds);
  if (!r && packageStateDiscarded(r.error())) r = conn.Exec(ctx, sql, block.binds);
  if (!r) return Fail(misc::internalError("PELK018", "Error save http request headers", r.error()));
  return Ok();
}

}  // namespace pelk::db::oracle
