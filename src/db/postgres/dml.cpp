// The PostgreSQL adapter: DML statements, validation, RETURNING, primary keys.

#include <fmt/format.h>

#include "db/postgres/postgres_db.h"
#include "db/postgres/types.h"
#include "db/tx.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db {

using pg::Params;
using pg::PgConn;

namespace {

// One row per primary-key column in column order, each beside whether the
// name reaches a table at all; a table without a primary key gives one row
// with a NULL column, a name that reaches none one row with false.
constexpr const char* kPrimaryKeysQuery = R"(
		select x.r is not null, a.attname
		from (select to_regclass($1) as r) x
		left join (pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey))
		  on i.indrelid = x.r and i.indisprimary
		order by a.attnum)";

// The most table names whose primary keys are kept at once.
constexpr size_t kPrimaryKeysKept = 1024;

// Streams a result's rows into the writer: the shape once, then each row.
struct rowStreamer {
  exporter::RowWriter& writer;
  std::vector<Value> row;

  Status Columns(const PGresult* res) {
    std::vector<std::string> names, types;
    for (int i = 0; i < PQnfields(res); ++i) {
      names.emplace_back(PQfname(res, i));
      types.push_back(pg::TypeName(PQftype(res, i)));
    }
    if (auto s = writer.Init(names, types); !s) return s;
    return writer.WriteHeader();
  }

  Status Row(const PGresult* res) {
    row.clear();
    for (int i = 0; i < PQnfields(res); ++i) row.push_back(pg::DecodeCell(res, 0, i));
    return writer.WriteRow(row);
  }
};

bool needsTypes(const std::vector<Value>& args) {
  for (const Value& v : args) {
    if (v.IsList() || v.IsBytes()) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> PostgresDB::getPrimaryKeys(const Context& ctx, PgConn& conn,
                                                            const std::string& table) {
  std::lock_guard lk(pkMu);
  if (pkCache) {
    if (auto it = pkCache->find(table); it != pkCache->end()) return it->second;
  }
  Params p;
  p.BorrowText(table);
  auto res = conn.Exec(ctx, kPrimaryKeysQuery, &p);
  if (!res) return Fail(res.error());
  const PGresult* r = res->get();
  if (PQntuples(r) == 0 || PQgetvalue(r, 0, 0)[0] != 't') return Fail(misc::ErrTableNotFound(table));
  std::vector<std::string> keys;
  for (int i = 0; i < PQntuples(r); ++i) {
    if (!PQgetisnull(r, i, 1)) keys.emplace_back(PQgetvalue(r, i, 1));
  }
  if (!pkCache) pkCache.emplace();
  if (pkCache->size() >= kPrimaryKeysKept) pkCache->clear();
  (*pkCache)[table] = keys;
  return keys;
}

Result<std::string> PostgresDB::dmlReturnClause(const Context& ctx, PgConn& conn, const std::string& table,
                                                const std::string& return_mode) {
  if (return_mode.empty()) return std::string();
  if (return_mode == "full") return std::string(" RETURNING *");
  auto keys = getPrimaryKeys(ctx, conn, table);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) {
    return Fail(misc::badRequestError("PELK051", "Error compile query from url", "Check request query parameters",
                                      Error(fmt::format("table {} has no primary key", json::Quote(table)))));
  }
  std::string out = " RETURNING ";
  for (size_t i = 0; i < keys->size(); ++i) {
    if (i > 0) out += ',';
    out += pg::quoteIdent((*keys)[i]);
  }
  return out;
}

Result<int64_t> PostgresDB::runDml(const Context& ctx, const Pairs& pairs, const std::string& table,
                                   const std::string& query, const std::vector<Value>& args,
                                   const std::string& operation, const std::string& return_mode,
                                   exporter::RowWriter* writer) {
  const bool is_select = operation == "SELECT";
  const std::string mode = is_select ? "" : return_mode;
  if (!mode.empty() && writer == nullptr) return Fail("returning data needs a row writer");
  const bool streams = is_select || !mode.empty();

  // The validation function follows the table under any spelling; it is
  // found before a connection is taken, since finding it may need one.
  auto found = names_.ValidatorFor(ctx, table);
  if (!found) {
    if (misc::FindWrapper(found.error()) != nullptr) return Fail(found.error());
    return Fail(misc::internalError("PELK017", "Error start transaction", found.error()));
  }
  const std::string validator = std::move(*found);

  auto lease = pool->Acquire(ctx);
  if (!lease) return Fail(misc::internalError("PELK017", "Error start transaction", lease.error()));
  PgConn& conn = **lease;

  // The server's view of the parameter types decides how lists and bytes are
  // sent; other values go as text and the server reads them by context.
  std::vector<Oid> types;
  if (needsTypes(args)) {
    // A statement the server cannot describe fails again where it runs, with
    // the error in its proper place; the types are then left to the server.
    if (auto t = conn.Describe(ctx, query); t) types = std::move(*t);
  }

  bool tx_open = false;
  auto fail = [&](const Error& e) -> Error {
    if (!tx_open) return e;
    return handleSqlTxError([&conn] { return pg::rollback(conn); }, e);
  };
  // Whether the statement can ride in the first flight: nothing has to be
  // decided between the session set-up and the statement.
  bool keys_known = true;
  if (mode == "keys") {
    std::lock_guard lk(pkMu);
    keys_known = pkCache && pkCache->count(table) != 0;
  }
  const bool one_flight = validator.empty() && keys_known;
  // COMMIT rides along unless returned rows are streamed: a writer failure
  // must still be able to undo an insert, update or delete.
  const bool commit_in_flight = !streams || is_select;
  std::string clause;
  if (one_flight) {
    auto c = dmlReturnClause(ctx, conn, table, mode);
    if (!c) return Fail(c.error());
    clause = std::move(*c);
  }

  auto sendStatement = [&]() -> Status {
    Params p;
    for (size_t i = 0; i < args.size(); ++i) pg::AddParam(p, args[i], i < types.size() ? types[i] : 0);
    if (auto s = conn.SendQuery(query + clause, p); !s) return s;
    if (commit_in_flight) {
      Params none;
      return conn.SendPrepared(pg::kStmtCommit, none);
    }
    return Ok();
  };

  // First flight: BEGIN, the header pairs, then the validation or the statement.
  size_t settings = 0;  // statements the pairs took
  auto sendFirst = [&]() -> Status {
    if (auto s = conn.BeginPipeline(); !s) return s;
    Params none;
    if (auto s = conn.SendPrepared(pg::kStmtBegin, none); !s) return s;
    auto statements = pg::SendSettings(conn, pairs);
    if (!statements) return Fail(statements.error());
    settings = *statements;
    if (!validator.empty()) {
      Params op;
      op.BorrowText(operation);
      if (auto s = conn.SendQuery(fmt::format("SELECT {}($1)", validator), op); !s) return s;
    } else if (one_flight) {
      if (auto s = sendStatement(); !s) return s;
    }
    return conn.Sync();
  };
  if (auto s = sendFirst(); !s) return Fail(misc::internalError("PELK017", "Error start transaction", s.error()));
  if (auto r = conn.Next(ctx); !r) {
    Error err = misc::internalError("PELK017", "Error start transaction", r.error());
    if (!conn.Abandoned()) (void)conn.EndPipeline(ctx);
    if (PQtransactionStatus(conn.Raw()) == PQTRANS_IDLE) return Fail(err);
    tx_open = true;
    return Fail(fail(err));
  }
  tx_open = true;
  for (size_t i = 0; i < settings; ++i) {
    if (auto r = conn.Next(ctx); !r) {
      return Fail(fail(misc::internalError("PELK018", "Error save http request headers", r.error())));
    }
  }
  if (!validator.empty()) {
    auto r = conn.Next(ctx);
    if (!r) {
      if (auto user = misc::IsUserPostgresError(r.error())) return Fail(fail(*user));
      return Fail(fail(misc::internalError("PELK024", "Error execute validation procedure", r.error())));
    }
    const PGresult* res = r->get();
    if (PQntuples(res) != 1 || PQnfields(res) != 1 ||
        (!PQgetisnull(res, 0, 0) && PQftype(res, 0) != 16)) {
      return Fail(fail(misc::internalError("PELK024", "Error execute validation procedure",
                                           Error("validation function must return one boolean"))));
    }
    bool allowed = !PQgetisnull(res, 0, 0) && PQgetvalue(res, 0, 0)[0] == 't';
    if (!allowed) {
      return Fail(fail(misc::badRequestError(
          "PELK016", "Error in routine", "",
          Error(fmt::format("DML operation {} on table {} is not allowed", operation, json::Quote(table))))));
    }
  }
  if (!one_flight) {
    if (auto s = conn.EndPipeline(ctx); !s) return Fail(fail(s.error()));
    auto c = dmlReturnClause(ctx, conn, table, mode);
    if (!c) return Fail(fail(c.error()));
    clause = std::move(*c);
    if (auto s = conn.BeginPipeline(); !s) return Fail(fail(s.error()));
    if (auto s = sendStatement(); !s) return Fail(fail(s.error()));
    if (auto s = conn.Sync(); !s) return Fail(fail(s.error()));
  }

  int64_t count = 0;
  if (streams) {
    rowStreamer rs{*writer, {}};
    auto r = conn.NextStream(
        ctx, [&](const PGresult* res) { return rs.Columns(res); }, [&](const PGresult* res) { return rs.Row(res); });
    if (!r) return Fail(fail(r.error()));
  } else {
    auto r = conn.Next(ctx);
    if (!r) return Fail(fail(r.error()));
    count = std::strtoll(PQcmdTuples(r->get()), nullptr, 10);
  }
  if (commit_in_flight) {
    if (auto r = conn.Next(ctx); !r) return Fail(fail(r.error()));
    tx_open = false;
    if (auto s = conn.EndPipeline(ctx); !s) conn.MarkBroken();
  } else {
    if (auto s = conn.EndPipeline(ctx); !s) return Fail(fail(s.error()));
    auto r = conn.Exec(ctx, "commit");
    if (!r) return Fail(fail(r.error()));
    tx_open = false;
  }
  return count;
}

Status PostgresDB::SelectQuery(const Context& ctx, const Statement& st) {
  auto r = runDml(ctx, st.HeaderPairs, st.Table, st.Query, st.Args, "SELECT", "", st.Writer);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> PostgresDB::InsertQuery(const Context& ctx, const Statement& st) {
  return runDml(ctx, st.HeaderPairs, st.Table, st.Query, st.Args, "INSERT", st.ReturnMode, st.Writer);
}

Result<int64_t> PostgresDB::UpdateQuery(const Context& ctx, const Statement& st) {
  return runDml(ctx, st.HeaderPairs, st.Table, st.Query, st.Args, "UPDATE", st.ReturnMode, st.Writer);
}

Result<int64_t> PostgresDB::DeleteQuery(const Context& ctx, const Statement& st) {
  return runDml(ctx, st.HeaderPairs, st.Table, st.Query, st.Args, "DELETE", st.ReturnMode, st.Writer);
}

}  // namespace pelk::db
