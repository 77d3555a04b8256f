// A scripted stand-in for the generic SQL connection layer (db/odbc/conn.h),
// for adapters whose servers cannot run here (SQL Server, Oracle).
//
// It records exactly what an adapter hands the layer, which is what the
// driver would send: sessions opened and closed, statements with their binds
// (value kinds and values, names, output kinds, in order), transaction
// begin/commit/rollback, pings and cancels, one line per event.  It answers
// with scripted rows, output values, row counts and errors, and it refuses
// what a driver would refuse: binds that do not match the placeholders, a
// statement while a cursor of the same session is still open, output binds
// on a query, a second begin.
//
// Scripting:
//   Script script;
//   script.On("SERVERPROPERTY", Reply::Rows({"v"}, {"nvarchar"}, {{Value("15.0.2000.5")}}));
//   script.On("EXEC dbo.p", Reply::Fail(DriverError("execute", "42000", 201, "missing parameter")), 1);
//   auto pool = initPool(settings, script.Opener());   // sessions share the script
//   ... run the adapter ...
//   EXPECT_THAT(script.TakeLog(), ElementsAre("open #1", "ping #1", "begin #1", ...));
// A statement gets the reply of the most recently added rule whose fragment
// its text contains, so a test can override a standing answer for one call
// (rules with a count answer that many times, then retire); a statement that
// no rule matches succeeds with no rows and an unknown count.
// Log lines: "exec #1: <sql> | <bind>, <bind>" ("query" for cursors), binds
// as 'text', 5, 2.5, true, NULL, dec 1.50, 0x6869 (bytes), time <RFC 3339>,
// varchar 'text' (text in the database's character set), with ":name="
// before named ones, "out text(4000)" for outputs and "in out decimal 5" for
// IN OUT binds.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/odbc/conn.h"
#include "db/odbc/odbc.h"
#include "db/odbc/placeholders.h"
#include "exporter/row_writer.h"
#include "json/json.h"
#include "misc/errors.h"

namespace pelk::db::odbc::standin {

// The scripted answer to one statement.
struct Reply {
  std::vector<std::string> columns;
  std::vector<std::string> types;  // the driver's database type names
  std::vector<std::vector<Value>> rows;
  std::optional<Error> row_error;  // the cursor fails after the rows
  std::vector<Value> out;          // one per output bind
  int64_t affected = -1;
  std::optional<Error> error;  // the statement fails with this
  bool hang = false;           // runs until its context is cancelled

  static Reply Rows(std::vector<std::string> columns, std::vector<std::string> types,
                    std::vector<std::vector<Value>> rows) {
    Reply r;
    r.columns = std::move(columns);
    r.types = std::move(types);
    r.rows = std::move(rows);
    return r;
  }
  // One row of one column.
  static Reply Scalar(Value v, std::string type = "nvarchar") {
    return Rows({""}, {std::move(type)}, {{std::move(v)}});
  }
  static Reply Fail(Error e) {
    Reply r;
    r.error = std::move(e);
    return r;
  }
  static Reply Count(int64_t n) {
    Reply r;
    r.affected = n;
    return r;
  }
  static Reply Outputs(std::vector<Value> out) {
    Reply r;
    r.out = std::move(out);
    return r;
  }
  static Reply Hang() {
    Reply r;
    r.hang = true;
    return r;
  }
};

// How a bind shows in the log.
inline std::string Describe(const Bind& b) {
  auto value = [](const Value& v) -> std::string {
    switch (v.kind()) {
      case Value::Kind::kNull: return "NULL";
      case Value::Kind::kString: return "'" + v.AsString() + "'";
      case Value::Kind::kDecimal: return "dec " + v.AsDecimal().text;
      case Value::Kind::kBytes: {
        std::string hex = "0x";
        for (unsigned char c : v.AsBytes().data) hex += fmt::format("{:02x}", c);
        return hex;
      }
      case Value::Kind::kTime: return "time " + json::FormatTime(v.AsTime());
      default: return json::FormatV(v);
    }
  };
  std::string out = b.name.empty() ? "" : b.name + "=";
  if (b.text_as == TextAs::kDatabase) out += "varchar ";
  if (b.out == OutKind::kNone) return out + value(b.value);
  static constexpr const char* kKinds[] = {"", "number", "text", "clob", "blob", "time", "decimal"};
  out += b.in_out ? "in out " : "out ";
  out += kKinds[static_cast<int>(b.out)];
  if (b.size > 0) out += fmt::format("({})", b.size);
  if (b.in_out) out += " " + value(b.value);
  return out;
}

class Script : public std::enable_shared_from_this<Script> {
 public:
  static std::shared_ptr<Script> New() { return std::shared_ptr<Script>(new Script()); }

  // Statements containing `fragment` get `reply` (the newest matching rule
  // answers); `times` > 0 retires the rule after that many answers.
  Script& On(std::string fragment, Reply reply, int times = 0) {
    std::lock_guard lock(mu_);
    rules_.push_back(rule{std::move(fragment), std::move(reply), times});
    return *this;
  }
  // The next `times` opens fail with `e` (the driver's connect error).
  Script& FailOpen(Error e, int times = 1) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(e);
    open_failures_ = times;
    return *this;
  }
  Script& FailCommit(Error e) {
    std::lock_guard lock(mu_);
    commit_error_ = std::move(e);
    return *this;
  }

  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The log so far, which is then emptied.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    binds_.clear();
    return std::exchange(log_, {});
  }
  // The binds of the statement at `line` of Log(), whole (the log line
  // shows them for reading); none for other lines.
  std::vector<Bind> Binds(size_t line) const {
    std::lock_guard lock(mu_);
    auto it = binds_.find(line);
    return it == binds_.end() ? std::vector<Bind>{} : it->second;
  }

  // Opens sessions on this script for a ConnPool.
  ConnPool::Opener Opener();

  // Internal to the stand-in's sessions.
  void record(std::string line, const std::vector<Bind>* binds = nullptr) {
    std::lock_guard lock(mu_);
    if (binds != nullptr) binds_[log_.size()] = *binds;
    log_.push_back(std::move(line));
  }
  Reply answer(std::string_view sql) {
    std::lock_guard lock(mu_);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (sql.find(it->fragment) == std::string_view::npos) continue;
      Reply r = it->reply;
      if (it->times > 0 && --it->times == 0) rules_.erase(std::next(it).base());
      return r;
    }
    return Reply{};
  }
  std::optional<Error> takeCommitError() {
    std::lock_guard lock(mu_);
    return std::exchange(commit_error_, std::nullopt);
  }

 private:
  Script() = default;
  struct rule {
    std::string fragment;
    Reply reply;
    int times;
  };
  mutable std::mutex mu_;
  std::vector<rule> rules_;
  std::vector<std::string> log_;
  std::map<size_t, std::vector<Bind>> binds_;  // by line of log_
  std::optional<Error> open_error_;
  int open_failures_ = 0;
  std::optional<Error> commit_error_;
  int sessions_ = 0;
};

// A session of the stand-in.
class scriptedConn final : public Conn {
 public:
  scriptedConn(std::shared_ptr<Script> script, int id) : script_(std::move(script)), id_(id) {
    script_->record(fmt::format("open #{}", id_));
  }
  ~scriptedConn() override { script_->record(fmt::format("close #{}", id_)); }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds) override {
    Result<Reply> r = run(ctx, "exec", sql, binds);
    if (!r) return tl::unexpected(r.error());
    size_t outs = 0;
    for (const Bind& b : binds) outs += b.out != OutKind::kNone;
    if (r->out.size() != outs) {
      ADD_FAILURE() << "the script answers " << r->out.size() << " output values for " << outs
                    << " output binds: " << sql;
    }
    return ExecResult{r->affected, r->out};
  }

  Result<std::unique_ptr<RowSet>> Query(const Context& ctx, std::string_view sql,
                                        const std::vector<Bind>& binds) override {
    for (const Bind& b : binds) {
      if (b.out != OutKind::kNone) return tl::unexpected(Error("a query takes input binds only"));
    }
    Result<Reply> r = run(ctx, "query", sql, binds);
    if (!r) return tl::unexpected(r.error());
    return std::unique_ptr<RowSet>(new rows(this, std::move(*r), ctx));
  }

  Status Begin(const Context& ctx) override {
    script_->record(fmt::format("begin #{}", id_));
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    if (in_tx_) return tl::unexpected(Error("begin: a transaction is already open"));
    in_tx_ = true;
    return {};
  }
  Status Commit(const Context& ctx) override {
    script_->record(fmt::format("commit #{}", id_));
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    if (!in_tx_) return tl::unexpected(Error("commit: no transaction is open"));
    if (std::optional<Error> e = script_->takeCommitError()) return tl::unexpected(*e);
    in_tx_ = false;
    return {};
  }
  Status Rollback() override {
    if (!in_tx_) return {};
    script_->record(fmt::format("rollback #{}", id_));
    in_tx_ = false;
    return {};
  }
  bool InTransaction() const override { return in_tx_; }
  bool Broken() const override { return broken_; }
  Status Ping(const Context&) override {
    script_->record(fmt::format("ping #{}", id_));
    return {};
  }

 private:
  class rows final : public RowSet {
   public:
    rows(scriptedConn* conn, Reply reply, const Context& ctx) : conn_(conn), reply_(std::move(reply)), ctx_(ctx) {
      ++conn_->open_cursors_;
    }
    ~rows() override { --conn_->open_cursors_; }
    const std::vector<std::string>& Columns() const override { return reply_.columns; }
    const std::vector<std::string>& ColumnTypes() const override { return reply_.types; }
    Result<bool> Next() override {
      if (ctx_.Done()) return tl::unexpected(ctx_.Err());
      if (next_ < reply_.rows.size()) {
        current_ = next_++;
        return true;
      }
      if (reply_.row_error) return tl::unexpected(*reply_.row_error);
      return false;
    }
    Value Column(size_t i) const override { return reply_.rows[current_].at(i); }

   private:
    scriptedConn* conn_;
    Reply reply_;
    Context ctx_;
    size_t next_ = 0;
    size_t current_ = 0;
  };

  Result<Reply> run(const Context& ctx, const char* verb, std::string_view sql, const std::vector<Bind>& binds) {
    std::string line = fmt::format("{} #{}: {}", verb, id_, sql);
    for (size_t i = 0; i < binds.size(); ++i) line += (i == 0 ? " | " : ", ") + Describe(binds[i]);
    script_->record(std::move(line), &binds);
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    if (open_cursors_ > 0) {
      return tl::unexpected(DriverError("execute", "24000", 0, "a cursor of this session is still open"));
    }
    Result<Positioned> p = Position(sql, binds);
    if (!p) return tl::unexpected(p.error());
    if (size_t marks = CountPlaceholders(p->sql); marks != p->order.size()) {
      return tl::unexpected(
          DriverError("execute", "07002", 0, fmt::format("{} placeholders, {} binds", marks, p->order.size())));
    }
    Reply r = script_->answer(sql);
    if (r.hang) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_until(lock, ctx.StopToken(), ctx.Deadline(), [] { return false; });
      script_->record(fmt::format("cancel #{}", id_));
      return tl::unexpected(ctx.Err());
    }
    if (r.error) {
      const misc::DatabaseError* d = r.error->Find<misc::DatabaseError>();
      if (d != nullptr && d->Code.starts_with("08")) broken_ = true;
      return tl::unexpected(*r.error);
    }
    return r;
  }

  std::shared_ptr<Script> script_;
  int id_;
  bool in_tx_ = false;
  bool broken_ = false;
  int open_cursors_ = 0;
};

inline ConnPool::Opener Script::Opener() {
  return [self = shared_from_this()](const Context& ctx) -> Result<std::unique_ptr<Conn>> {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    int id = 0;
    {
      std::lock_guard lock(self->mu_);
      if (self->open_failures_ > 0) {
        --self->open_failures_;
        self->log_.push_back("open failed");
        return tl::unexpected(*self->open_error_);
      }
      id = ++self->sessions_;
    }
    return std::unique_ptr<Conn>(new scriptedConn(self, id));
  };
}

// A row writer that keeps what it is given.
class RowRecorder final : public exporter::RowWriter {
 public:
  std::vector<std::string> columns, types;
  std::vector<std::vector<Value>> rows;
  int headers = 0;

  Status Init(const std::vector<std::string>& c, const std::vector<std::string>& t) override {
    columns = c;
    types = t;
    return {};
  }
  Status WriteHeader() override {
    ++headers;
    return {};
  }
  Status WriteRow(const std::vector<Value>& row) override {
    rows.push_back(row);
    return {};
  }
  Status Close() override { return {}; }
};

}  // namespace pelk::db::odbc::standin
