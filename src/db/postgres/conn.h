// The PostgreSQL client layer: pool settings taken out of a connection string,
// one libpq connection with the pipeline helpers the adapter needs, and
// owning handles for libpq results.
//
// A `PgConn` belongs to one user at a time (the pool hands it out); it is not
// safe to share between threads, except SendCancel.  Every wait on the
// server watches a `Context`: when it ends, the running query is cancelled,
// the connection is marked broken (the pool then drops it, which also ends
// its transaction) and the context's error is returned.  A cancelled context
// sends the cancel request at once, from the thread that cancels it, and
// nothing more is read for it.
#pragma once

#include <boost/container/small_vector.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "json/value.h"
#include "misc/context.h"
#include "misc/result.h"

namespace boost::asio {
class io_context;
}

namespace pelk::db::pg {

using IoContext = boost::asio::io_context;
class SocketWatch;

using Clock = std::chrono::steady_clock;

// Settings of a pool, read from a keyword=value connection string.
struct PoolConfig {
  // libpq keywords and values, pool_* settings removed, runtime options
  // folded into "options", application_name and connect_timeout defaulted.
  std::vector<std::pair<std::string, std::string>> params;
  int min_conns = 0;
  int max_conns = 4;
  std::chrono::milliseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::milliseconds max_conn_idle_time = std::chrono::minutes(30);
  // How long a caller waits for a connection to come free (the datasource's
  // poolTimeout); then "PELK060".
  std::chrono::milliseconds acquire_timeout{30000};
};

// Parses the connection string.  Keywords libpq does not know are runtime
// options sent to the server ("-c key=value").  Errors name the fault:
// "cannot parse `<string part>`: ...", "pool_max_conns too small" and the like.
Result<PoolConfig> ParsePoolConfig(std::string_view conn_string);

// A Go-style duration ("10m", "1h30m", "250ms").
Result<std::chrono::milliseconds> ParseDuration(std::string_view s);

// Owning handle of a PGresult.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A statement prepared on one connection, with the parameter types the server
// inferred for it.
struct Prepared {
  std::string name;
  std::vector<Oid> param_types;
  uint64_t generation = 0;  // catalogue generation it was prepared under
};

// Parameters of one statement in libpq's form.  `Add*` copies the value in;
// `Borrow*` only points at it, so the caller keeps it alive until the
// statement is sent (libpq copies it into its output buffer then).  A call's
// handful of parameters live inline, without allocating.
class Params {
 public:
  void AddText(std::string v) { own(std::move(v), 0); }
  void AddBinary(std::string v) { own(std::move(v), 1); }
  void BorrowText(std::string_view v) { borrow(v, 0); }
  void BorrowBinary(std::string_view v) { borrow(v, 1); }
  void AddNull() { push(nullptr, 0, -1, 0); }
  int Count() const { return static_cast<int>(ptrs_.size()); }
  // The bytes of all values.
  size_t Bytes() const;
  // Pointers valid until the next Add or Borrow.
  const char* const* Values();
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  template <class T>
  using Inline = boost::container::small_vector<T, 6>;
  void own(std::string v, int format);
  void borrow(std::string_view v, int format);
  void push(const char* ptr, int length, int owned, int format);
  boost::container::small_vector<std::string, 2> owned_;
  Inline<const char*> ptrs_;  // borrowed text, or null (also for owned, until Values)
  Inline<int> owner_;         // index into owned_, or -1
  Inline<int> lengths_;
  Inline<int> formats_;
};

// One connection to the server.
class PgConn {
 public:
  explicit PgConn(PGconn* conn);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Connects with `params` and prepares the adapter's fixed statements; gives
  // up after `timeout`.  The error carries libpq's message.
  static Result<std::unique_ptr<PgConn>> Connect(const std::vector<std::pair<std::string, std::string>>& params,
                                                  std::chrono::milliseconds timeout, bool prepare_fixed);

  PGconn* Raw() const { return conn_; }
  // Whether the connection can still be used: libpq reports it open, no
  // unfinished exchange was left behind, and no transaction is open.
  bool Healthy();
  // Reads anything the server sent while the connection was idle (a
  // termination notice, for instance) without waiting; false when it is gone.
  bool CheckIdle();
  void MarkBroken() { broken_ = true; }
  // Whether this side gave the connection up (a cancelled query, an unread
  // result): closing it is then the way to end its transaction.
  bool Abandoned() const { return abandoned_; }
  // Asks the server to stop what the connection runs; the first call only.
  // Safe from any thread while the connection lives.  A connection that was
  // sent a cancel is never lent out again: the cancel may still land on a
  // later statement.
  void SendCancel();
  bool InPipeline() const { return in_pipeline_; }
  Clock::time_point Created() const { return created_; }
  Clock::time_point LastUsed() const { return last_used_; }
  void Touch() { last_used_ = Clock::now(); }

  // Runs one statement outside any pipeline and returns its result (tuples
  // or command).  A server error becomes a misc::DatabaseError.
  Result<PgResult> Exec(const Context& ctx, const std::string& sql, Params* params = nullptr);

  // The prepared form of `sql` on this connection, preparing it on first use
  // (one round trip, outside any pipeline).  A form prepared under another
  // catalogue `generation` is replaced: the routine may have changed since.
  Result<const Prepared*> Prepare(const Context& ctx, const std::string& sql, uint64_t generation);
  // The parameter types the server infers for `sql` (one round trip; the
  // unnamed statement is used and left behind).
  Result<std::vector<Oid>> Describe(const Context& ctx, const std::string& sql);
  // Forgets the prepared form of `sql` (after an error that may come from a
  // stale prepared statement).
  void ForgetPrepared(const std::string& sql);
  // Whether the per-connection statement cache outgrew its bound; the pool
  // then replaces the connection.
  bool TooManyPrepared() const { return prepared_.size() > 512; }
  // Whether a statement sent large values (an upload, a large body): libpq
  // keeps its send buffer as large as the largest message it ever sent, so
  // the pool replaces the connection rather than keep that memory.
  bool SentLarge() const { return sent_large_; }

  // Pipeline: enter, queue statements, sync, read results in queue order.
  Status BeginPipeline();
  Status SendPrepared(const std::string& name, Params& params, int result_format = 0);
  Status SendQuery(const std::string& sql, Params& params);
  Status Sync();
  // The result of the next queued statement: its tuples or command result, or
  // the statement's error (DatabaseError for a server error, "pipeline
  // aborted" for a statement skipped after an earlier error).
  Result<PgResult> Next(const Context& ctx);
  // Streams the next queued statement's rows one at a time: `on_columns` once
  // with the result shape (before the first row), `on_row` per row.  Stops at
  // the first callback error and then drains the statement.  Returns the
  // statement's command result (for its row count).
  Result<PgResult> NextStream(const Context& ctx, const std::function<Status(const PGresult*)>& on_columns,
                              const std::function<Status(const PGresult*)>& on_row);
  // Reads up to the sync point and leaves pipeline mode.
  Status EndPipeline(const Context& ctx);

  // Takes the results libpq holds (after reading what the server has sent
  // so far, with `read_socket`) without waiting, keeping them in order for
  // Next and EndPipeline.  True once every result up to the last sync is in
  // hand, or the connection failed (the next read reports it): the readers
  // then run without waiting on the server.
  bool PollPipeline(bool read_socket = true);
  // Waits without holding the thread until PollPipeline is true or `ctx` is
  // cancelled (a deadline is looked at only when the socket wakes), then
  // calls `then`, on the thread of the connection's event loop or on this
  // one when nothing is left to wait for.  The connection's socket joins the
  // loop `io` at its first wait and stays there, keeping the loop alive.
  // One wait at a time.
  void AsyncWaitPipeline(const Context& ctx, const std::shared_ptr<IoContext>& io, std::function<void()> then);
  // The event loop the socket waits on, or nullptr before the first wait.
  IoContext* Loop() const;

  // The prepared form of `sql`, when it is prepared under `generation`.
  const Prepared* FindPrepared(const std::string& sql, uint64_t generation) const;
  // Queues the preparation of `sql` (with the statements given up earlier)
  // and a sync; FinishPrepare then reads the results.  Together they do what
  // Prepare does, without waiting in between.
  Status SendPrepare(const std::string& sql, uint64_t generation);
  Result<const Prepared*> FinishPrepare(const Context& ctx);

  // Whether the fixed files table has been created on this connection.
  bool files_table_ready = false;

 private:
  // Waits until the next result can be read without blocking.
  Status waitResult(const Context& ctx);
  Error connError(std::string_view what);
  Result<PgResult> takeResult(const Context& ctx);
  void noteSent(const Params& params);
  void cancel();

  PGconn* conn_;
  PGcancel* cancel_handle_ = nullptr;  // for SendCancel from other threads
  std::atomic<bool> cancel_sent_{false};
  std::unique_ptr<SocketWatch> watch_;  // before conn_ goes: it leaves the socket open
  std::deque<PgResult> buffered_;       // results read ahead by PollPipeline
  int buffered_syncs_ = 0;
  struct PendingPrepare {
    std::string sql;
    Prepared prepared;
    size_t drops = 0;
  };
  std::optional<PendingPrepare> pending_prepare_;
  Clock::time_point created_;
  Clock::time_point last_used_;
  bool broken_ = false;
  bool abandoned_ = false;
  bool sent_large_ = false;
  bool in_pipeline_ = false;
  int pending_syncs_ = 0;
  int seq_ = 0;
  std::vector<std::string> to_deallocate_;
  std::map<std::string, Prepared, std::less<>> prepared_;
};

// Names of the fixed statements every connection prepares once.
inline constexpr const char* kStmtBegin = "pelk_begin";
inline constexpr const char* kStmtCommit = "pelk_commit";
inline constexpr const char* kStmtSetConfig = "pelk_set_config";
// Two settings in one statement: the session values of a call take half as
// many statements.
inline constexpr const char* kStmtSetConfig2 = "pelk_set_config2";
// Empties the response values for the transaction, so a value a routine left
// in the session of a pooled connection never answers another call.
inline constexpr const char* kStmtResetResponse = "pelk_reset_response";
inline constexpr const char* kStmtFilesTable = "pelk_files_table";
inline constexpr const char* kStmtFileInsert = "pelk_file_insert";
inline constexpr const char* kStmtGetHeaders = "pelk_get_headers";
inline constexpr const char* kStmtGetStatus = "pelk_get_status";

// The server error of a failed result, as a misc::DatabaseError.
Error ResultError(const PGresult* res, PGconn* conn);

// Queues the statements that store `pairs` (each with a Name and a Value) as
// transaction-local settings, two to a statement.  Returns how many results
// they will give; the pairs must outlive the sending.
template <class Pairs>
Result<size_t> SendSettings(PgConn& conn, const Pairs& pairs) {
  size_t statements = 0;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    Params kv;
    kv.BorrowText(pairs[i].Name);
    kv.BorrowText(pairs[i].Value);
    const bool two = i + 1 < pairs.size();
    if (two) {
      kv.BorrowText(pairs[i + 1].Name);
      kv.BorrowText(pairs[i + 1].Value);
    }
    if (auto s = conn.SendPrepared(two ? kStmtSetConfig2 : kStmtSetConfig, kv); !s) return Fail(s.error());
    ++statements;
  }
  return statements;
}

}  // namespace pelk::db::pg
