#include "fake_ydb.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace pelk::db::ydb::testing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The table a select reads: "<prefix>/<name after from>", or "" when the
// statement is no select.
std::string SelectedTable(const std::string& text) {
  std::string prefix;
  if (size_t p = text.find("TablePathPrefix(\""); p != std::string::npos) {
    size_t start = p + 17;
    prefix = text.substr(start, text.find("\")", start) - start);
  }
  size_t body = text.rfind(";\n");
  std::string statement = Lower(body == std::string::npos ? text : text.substr(body + 2));
  if (!statement.starts_with("select ")) return "";
  size_t from = statement.find(" from ");
  if (from == std::string::npos) return "";
  size_t start = from + 6;
  size_t end = start;
  while (end < statement.size() &&
         (std::isalnum(static_cast<unsigned char>(statement[end])) || statement[end] == '_' || statement[end] == '.')) {
    ++end;
  }
  return prefix + "/" + statement.substr(start, end - start);
}

}  // namespace

class fakeStream final : public QueryStream {
 public:
  // A select sends its columns in the first part even without rows; any
  // other statement sends no part.
  fakeStream(FakeYdb& db, std::vector<Column> columns, std::vector<std::vector<TypedValue>> rows, size_t part_rows)
      : db_(db), columns_(std::move(columns)), rows_(std::move(rows)), part_rows_(part_rows) {
    total_parts_ = columns_.empty() ? 0 : std::max<size_t>(1, (rows_.size() + part_rows_ - 1) / part_rows_);
  }

  Result<bool> Next(ResultSetPart& part) override {
    std::unique_lock lock(db_.mu_);
    if (auto f = db_.takeFault(Fault::At::kPart, parts_)) return Fail(ClientFailure(f->code, f->issues));
    if (parts_ == db_.hang_after_ && !cancelled_) {
      db_.hanging_ = true;
      db_.cv_.notify_all();
      db_.cv_.wait(lock, [&] { return cancelled_; });
    }
    if (cancelled_) return Fail(ClientFailure(StatusCode::kClientCancelled, "the call was cancelled"));
    if (parts_ >= total_parts_) return false;
    part.index = 0;
    part.columns = parts_ == 0 ? columns_ : std::vector<Column>{};
    size_t begin = std::min(parts_ * part_rows_, rows_.size());
    size_t end = std::min(begin + part_rows_, rows_.size());
    part.rows.assign(rows_.begin() + static_cast<std::ptrdiff_t>(begin),
                     rows_.begin() + static_cast<std::ptrdiff_t>(end));
    ++parts_;
    return true;
  }

  void Cancel() override {
    std::lock_guard lock(db_.mu_);
    if (cancelled_) return;
    cancelled_ = true;
    ++db_.cancels_;
    db_.cv_.notify_all();
  }

  Status Close() override {
    std::lock_guard lock(db_.mu_);
    if (auto f = db_.takeFault(Fault::At::kClose)) return Fail(ClientFailure(f->code, f->issues));
    return Ok();
  }

 private:
  FakeYdb& db_;
  std::vector<Column> columns_;
  std::vector<std::vector<TypedValue>> rows_;
  size_t part_rows_;
  size_t total_parts_ = 0;
  size_t parts_ = 0;
  bool cancelled_ = false;
};

class fakeSession final : public Session {
 public:
  explicit fakeSession(FakeYdb& db) : db_(db) {}
  ~fakeSession() override {
    std::lock_guard lock(db_.mu_);
    ++db_.sessions_deleted_;
  }

  bool Alive() const override { return true; }

  Result<std::unique_ptr<QueryStream>> ExecuteQuery(const Context&, const Query& query, const TxControl& tx) override {
    std::lock_guard lock(db_.mu_);
    db_.sent_.push_back(Sent{query.text, query.params, tx, query.lists});
    if (auto f = db_.takeFault(Fault::At::kExecute)) return Fail(ClientFailure(f->code, f->issues));
    std::vector<Column> columns;
    std::vector<std::vector<TypedValue>> rows;
    std::string table = SelectedTable(query.text);
    if (!table.empty()) {
      auto it = db_.tables_.find(table);
      if (it == db_.tables_.end()) return Fail(ClientFailure(StatusCode::kSchemeError, "Cannot find table " + table));
      for (const TableColumn& c : it->second.columns) {
        Result<Type> t = ParseType(c.type);
        columns.push_back(Column{c.name, t ? *t : Type{}});
      }
      rows = it->second.rows;
    }
    return std::unique_ptr<QueryStream>(new fakeStream(db_, std::move(columns), std::move(rows), db_.part_rows_));
  }

 private:
  FakeYdb& db_;
};

class fakeDriver final : public Driver {
 public:
  explicit fakeDriver(FakeYdb& db) : db_(db) {}

  Result<std::vector<TableColumn>> DescribeTable(const Context&, const std::string& path) override {
    std::lock_guard lock(db_.mu_);
    ++db_.describes_;
    if (auto f = db_.takeFault(Fault::At::kDescribe)) return Fail(ClientFailure(f->code, f->issues));
    auto it = db_.tables_.find(path);
    if (it == db_.tables_.end()) return Fail(ClientFailure(StatusCode::kSchemeError, "Path not found: " + path));
    return it->second.columns;
  }

  // Every table path under `path` gives its first name below it: the table
  // itself, or the directory that leads to it.
  Result<std::vector<DirectoryEntry>> ListDirectory(const Context&, const std::string& path) override {
    std::lock_guard lock(db_.mu_);
    db_.listed_.push_back(path);
    if (auto f = db_.takeFault(Fault::At::kList)) return Fail(ClientFailure(f->code, f->issues));
    std::vector<DirectoryEntry> out;
    const std::string prefix = path + "/";
    for (const auto& [table, _] : db_.tables_) {
      if (!table.starts_with(prefix)) continue;
      std::string rest = table.substr(prefix.size());
      size_t slash = rest.find('/');
      DirectoryEntry e{rest.substr(0, slash), slash == std::string::npos ? DirectoryEntry::Kind::kTable
                                                                          : DirectoryEntry::Kind::kDirectory};
      if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
    }
    if (out.empty()) return Fail(ClientFailure(StatusCode::kSchemeError, "Path not found: " + path));
    return out;
  }

  Result<std::unique_ptr<Session>> CreateSession(const Context&) override {
    std::lock_guard lock(db_.mu_);
    if (auto f = db_.takeFault(Fault::At::kCreateSession)) return Fail(ClientFailure(f->code, f->issues));
    ++db_.sessions_created_;
    return std::unique_ptr<Session>(new fakeSession(db_));
  }

 private:
  FakeYdb& db_;
};

void FakeYdb::AddTable(const std::string& path, FakeTable table) {
  std::lock_guard lock(mu_);
  tables_[path] = std::move(table);
}

void FakeYdb::Script(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FakeYdb::SetPartRows(size_t n) {
  std::lock_guard lock(mu_);
  part_rows_ = n;
}

void FakeYdb::HangAfterParts(size_t parts) {
  std::lock_guard lock(mu_);
  hang_after_ = parts;
}

void FakeYdb::WaitHanging() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return hanging_; });
}

DriverOpener FakeYdb::Opener() {
  return [this](const Context& ctx, const ConnectionParams& params) -> Result<std::unique_ptr<Driver>> {
    std::unique_lock lock(mu_);
    opened_with_ = params;
    if (auto f = takeFault(Fault::At::kOpen)) {
      // A driver that cannot reach its endpoint waits out the creation deadline.
      if (f->code == StatusCode::kTransportUnavailable) {
        cv_.wait_until(lock, ctx.Deadline(), [] { return false; });
      }
      return Fail(ClientFailure(f->code, f->issues));
    }
    return std::unique_ptr<Driver>(new fakeDriver(*this));
  };
}

std::optional<Fault> FakeYdb::takeFault(Fault::At at, size_t parts) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->at == at && (at != Fault::At::kPart || it->after_parts == parts)) {
      Fault f = std::move(*it);
      faults_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

std::vector<Sent> FakeYdb::Statements() const {
  std::lock_guard lock(mu_);
  return sent_;
}

ConnectionParams FakeYdb::OpenedWith() const {
  std::lock_guard lock(mu_);
  return opened_with_;
}

int FakeYdb::Describes() const {
  std::lock_guard lock(mu_);
  return describes_;
}

std::vector<std::string> FakeYdb::Listed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

int FakeYdb::SessionsCreated() const {
  std::lock_guard lock(mu_);
  return sessions_created_;
}

int FakeYdb::SessionsDeleted() const {
  std::lock_guard lock(mu_);
  return sessions_deleted_;
}

int FakeYdb::Cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

}  // namespace pelk::db::ydb::testing
