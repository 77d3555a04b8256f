#include "db/ydb/ydb_db.h"

#include <algorithm>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "db/init.h"
#include "db/json_schema.h"
#include "db/rows.h"
#include "db/ydb/status.h"
#include "db/ydb/yql.h"
#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::db {
namespace {

// The most table schemas kept at once.
constexpr size_t kSchemasKept = 1024;

constexpr const char* kNoReturning = "returning data is not supported for this datasource type";

// The path of a table named in the route, relative to the database: a
// name with dots ("schema.table") names a table in a directory.
std::string tablePath(std::string_view table) {
  std::string path(table);
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

// The rows of a statement's result set, read part by part as the server
// sends them.  Prefetch reads up to the first row (or the end) before the
// writer sees anything, so a failure until then can still be retried.
class partRows final : public RowSet {
 public:
  explicit partRows(ydb::QueryStream& stream) : stream_(stream) {}

  Status Prefetch() {
    Result<bool> got = pull();
    if (!got) return Fail(got.error());
    pending_ = *got;
    return Ok();
  }

  const std::vector<std::string>& Columns() const override { return names_; }
  const std::vector<std::string>& ColumnTypes() const override { return types_; }

  Result<bool> Next() override {
    if (pending_) {
      pending_ = false;
      row_ = 0;
      return true;
    }
    if (ended_) return false;
    if (++row_ < part_.rows.size()) return true;
    Result<bool> got = pull();
    if (!got || !*got) return got;
    row_ = 0;
    return true;
  }

  Value Column(size_t i) const override {
    const std::vector<ydb::TypedValue>& row = part_.rows[row_];
    return i < row.size() ? ydb::ToValue(row[i]) : Value();
  }

 private:
  // The next part that holds rows: true, or false at the end of the stream.
  Result<bool> pull() {
    for (;;) {
      Result<bool> got = stream_.Next(part_);
      if (!got) return got;
      if (!*got) {
        ended_ = true;
        return false;
      }
      // DML statements hold one statement; a second result set would be
      // rows of another shape in the same output.
      if (part_.index != 0) return Fail(fmt::format("unexpected result set {} in a select", part_.index));
      if (names_.empty() && !part_.columns.empty()) {
        for (const ydb::Column& c : part_.columns) {
          names_.push_back(c.name);
          types_.push_back(c.type.Text());
        }
      }
      if (!part_.rows.empty()) return true;
    }
  }

  ydb::QueryStream& stream_;
  ydb::ResultSetPart part_;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
  size_t row_ = 0;
  bool pending_ = false;  // the first row is read and not yet handed out
  bool ended_ = false;
};

// Starts `q` on `session`, lets `consume` read the stream and closes it.
Status runStatement(const Context& ctx, ydb::Session& session, const ydb::Query& q,
                    const std::function<Status(ydb::QueryStream&)>& consume) {
  Result<std::unique_ptr<ydb::QueryStream>> stream = session.ExecuteQuery(ctx, q, ydb::TxControl{});
  if (!stream) return Fail(stream.error());
  ydb::QueryStream& s = **stream;
  // While the statement runs, a cancelled request cancels it on the server
  // at once (the client's TryCancel) instead of letting it run to the end.
  std::stop_callback cancel(ctx.StopToken(), [&s] { s.Cancel(); });
  Status out = consume(s);
  Status closed = s.Close();
  if (!closed) {
    logger::Debug("error close rows", {{"error", closed.error().Text()}});
    // After a complete read the statement has taken effect: running it
    // again could repeat it.
    if (out) out = Fail(ydb::Final(closed.error()));
  }
  return out;
}

}  // namespace

YaDB::YaDB(config::Datasource ds, std::string database, std::unique_ptr<ydb::Driver> driver, Options options)
    : ds_(std::move(ds)), database_(std::move(database)), options_(options), driver_(std::move(driver)) {
  pool_ = std::make_unique<SessionPool>(
      poolSettings(ds_), [this](const Context& ctx) { return driver_->CreateSession(ctx); },
      [](ydb::Session& s) { return s.Alive(); });
}

YaDB::~YaDB() = default;

Result<std::shared_ptr<YaDB>> YaDB::New(const config::Datasource& ds, const ydb::DriverOpener& open, Options options) {
  const Context ctx = Context::Background().WithDeadline(Context::Clock::now() + options.create_timeout);
  // Errors are shortened; one that came because the time ran out keeps the
  // deadline in its chain, so start-up reports the timeout.
  auto failure = [&ctx](const Error& err) {
    Error shortened = ydb::shortError(err);
    if (ctx.Expired() && !shortened.Is(ErrorKind::kDeadlineExceeded)) {
      return Error::WithCause(shortened.Text(), ctx.Err());
    }
    return shortened;
  };
  Result<ydb::ConnectionParams> params = ydb::ParseConnectionString(ds.GetConnectionString());
  if (!params) return Fail(failure(params.error()));
  params->options = ds.RuntimeOptions;
  Result<std::unique_ptr<ydb::Driver>> driver = open(ctx, *params);
  if (!driver) return Fail(failure(driver.error()));
  std::shared_ptr<YaDB> db(new YaDB(ds, params->database, std::move(*driver), options));
  // One session proves the query service answers; a busy or moving
  // cluster's first answer (OVERLOADED, an endpoint set aside) is retried
  // like any other call's.
  Status first = ydb::Retry(ctx, options.retry, /*idempotent=*/true, [&]() -> Status {
    Result<SessionPool::Lease> lease = db->pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return Ok();
  });
  if (!first) {
    db->pool_->Close();
    return Fail(failure(first.error()));
  }
  return db;
}

Status YaDB::Close() {
  pool_->Close();
  return Ok();
}

Result<std::vector<RoutinePtr>> YaDB::GetProceduresByName(const std::string& name) const {
  return Fail(misc::ErrRoutineNotFound(name));
}

Status YaDB::InitCache(const Context&) { return Ok(); }

Status YaDB::ReloadCache(const Context&) { return Ok(); }

Result<ExecuteRequestResult> YaDB::ExecuteRequest(const Context&, const Pairs&, const RpcBody& body) {
  return Fail(misc::ErrRoutineNotFound(body.Routine ? body.Routine->Name : std::string()));
}

Result<std::vector<TableInfo>> YaDB::GetTables(const Context& ctx) {
  std::vector<ydb::DirectoryEntry> entries;
  Status listed = ydb::Retry(ctx, options_.retry, /*idempotent=*/true, [&]() -> Status {
    Result<std::vector<ydb::DirectoryEntry>> got = driver_->ListDirectory(ctx, database_);
    if (!got) return Fail(got.error());
    entries = std::move(*got);
    return Ok();
  });
  if (!listed) return Fail(Error::Wrap("list tables", ydb::shortError(listed.error())));
  std::vector<TableInfo> out;
  for (const ydb::DirectoryEntry& e : entries) {
    if (e.kind != ydb::DirectoryEntry::Kind::kTable || e.name.starts_with('.')) continue;
    Result<std::shared_ptr<const Schema>> schema = GetSchema(ctx, e.name);
    if (!schema) return Fail(schema.error());
    TableInfo& t = out.emplace_back();
    t.Name = e.name;
    for (const ydb::SchemaInfo& c : **schema) t.Columns.push_back(TableColumn{c.Name, c.BaseType, c.IsOptional, ""});
  }
  return out;
}

Value YaDB::JsonSchemaOf(const std::string& type) const {
  Result<ydb::Type> t = ydb::ParseType(type);
  return t ? ydb::JsonSchemaOf(*t) : AnyJson();
}

Result<std::shared_ptr<const YaDB::Schema>> YaDB::GetSchema(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(schemaMu_);
    if (auto it = tablesSchemaCache_.find(table); it != tablesSchemaCache_.end()) return it->second;
  }
  // Described without the lock held, so one slow description does not hold
  // up the requests on other tables.
  std::vector<ydb::TableColumn> columns;
  Status st = ydb::Retry(ctx, options_.retry, /*idempotent=*/true, [&]() -> Status {
    Result<std::vector<ydb::TableColumn>> described = driver_->DescribeTable(ctx, database_ + "/" + tablePath(table));
    if (!described) return Fail(described.error());
    columns = std::move(*described);
    return Ok();
  });
  if (!st) return Fail(Error::Wrap(fmt::format("error get table schema {}", table), ydb::shortError(st.error())));
  auto schema = std::make_shared<Schema>();
  schema->reserve(columns.size());
  for (ydb::TableColumn& c : columns) schema->push_back(ydb::schemaInfoOf(std::move(c.name), c.type));
  std::unique_lock lock(schemaMu_);
  // Only tables that could be described get here; a bound keeps the
  // spellings of existing tables from growing it without end.
  if (tablesSchemaCache_.size() >= kSchemasKept) tablesSchemaCache_.clear();
  tablesSchemaCache_[table] = schema;
  return std::shared_ptr<const Schema>(std::move(schema));
}

Result<std::vector<ydb::TypedValue>> YaDB::castValues(const Context& ctx, const std::string& table,
                                                      const std::vector<Value>& args,
                                                      const std::vector<std::string>& names) {
  Result<std::shared_ptr<const Schema>> schema = GetSchema(ctx, table);
  if (!schema) return Fail(schema.error());
  std::unordered_map<std::string_view, const ydb::SchemaInfo*> columns;
  for (const ydb::SchemaInfo& c : **schema) columns.emplace(c.Name, &c);
  std::vector<ydb::TypedValue> out;
  out.reserve(args.size());
  static const std::string kUnnamed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = i < names.size() ? names[i] : kUnnamed;
    auto it = i < names.size() ? columns.find(name) : columns.end();
    Result<ydb::TypedValue> v =
        it != columns.end() ? ydb::castValue(args[i], *it->second) : ydb::typedByKind(args[i], name);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Status YaDB::doTx(const Context& ctx, bool idempotent, const std::function<Status(ydb::Session&)>& op) {
  // Taking a session sends nothing of the statement, so its failures are
  // retried whatever the statement.
  return ydb::Retry(ctx, options_.retry, /*idempotent=*/true, [&]() -> Status {
    Result<SessionPool::Lease> lease = pool_->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    Status st = op(**lease);
    if (st) return st;
    const ydb::RetryDecision any = ydb::classify(st.error(), true);
    if (any.new_session) lease->MarkBroken();
    // After UNDETERMINED or a transport failure the statement may have
    // committed: running an insert again would fail on its own key and
    // report a write that succeeded as failed.
    if (!idempotent && any.retry && !ydb::classify(st.error(), false).retry) return Fail(ydb::Final(st.error()));
    return st;
  });
}

Result<ydb::Query> YaDB::prepare(const Context& ctx, const Statement& st, bool insert) {
  Result<std::vector<ydb::TypedValue>> params = castValues(ctx, st.Table, st.Args, st.ParamNames);
  if (!params) return Fail(ydb::shortError(params.error()));
  if (insert) return ydb::buildInsert(database_, st.Query, st.ParamNames, std::move(*params));
  return ydb::buildQuery(database_, st.Query, std::move(*params));
}

Status YaDB::SelectQuery(const Context& ctx, const Statement& st) {
  if (st.Writer == nullptr) return Fail("select without a row writer");
  Result<ydb::Query> q = prepare(ctx, st, false);
  if (!q) return Fail(q.error());
  Status s = doTx(ctx, /*idempotent=*/true, [&](ydb::Session& session) {
    return runStatement(ctx, session, *q, [&](ydb::QueryStream& stream) -> Status {
      partRows rows(stream);
      if (Status got = rows.Prefetch(); !got) return got;
      // From here on the writer has output: a failure is final.
      if (Status out = streamSQLRows(rows, *st.Writer); !out) return Fail(ydb::Final(out.error()));
      return Ok();
    });
  });
  if (!s) return Fail(Error::Wrap("select data query failed", ydb::shortError(s.error())));
  return Ok();
}

Result<int64_t> YaDB::execute(const Context& ctx, const Statement& st, bool insert) {
  if (!st.ReturnMode.empty()) return Fail(kNoReturning);
  Result<ydb::Query> q = prepare(ctx, st, insert);
  if (!q) return Fail(q.error());
  // An update or delete run twice leaves the rows as once; an insert run
  // again after it committed fails on its own key.
  Status s = doTx(ctx, /*idempotent=*/!insert, [&](ydb::Session& session) {
    return runStatement(ctx, session, *q, [](ydb::QueryStream& stream) -> Status {
      ydb::ResultSetPart part;
      for (;;) {
        Result<bool> got = stream.Next(part);
        if (!got) return Fail(got.error());
        if (!*got) return Ok();
      }
    });
  });
  if (!s) return Fail(ydb::shortError(Error::Wrap("upsert query failed", s.error())));
  return -1;
}

Result<int64_t> YaDB::InsertQuery(const Context& ctx, const Statement& st) { return execute(ctx, st, true); }

Result<int64_t> YaDB::UpdateQuery(const Context& ctx, const Statement& st) { return execute(ctx, st, false); }

Result<int64_t> YaDB::DeleteQuery(const Context& ctx, const Statement& st) { return execute(ctx, st, false); }

}  // namespace pelk::db
