// The YDB client interface the adapter is written against.
//
// It follows the shape of YDB's public API: a `Driver` opened from the
// datasource's connection string describes tables (table service) and makes
// sessions (query service); a `Session` executes one YQL statement with named,
// typed parameters inside a transaction and hands back a `QueryStream` of
// result-set parts as the server sends them.  Any implementation fits behind
// it (the real gRPC client, the tests' in-process stand-in); the adapter
// never knows which one it talks to.
//
// Every failure is an Error holding a ClientError (db/ydb/status.h) with the
// status YDB answered, so the retrier can decide on it.  A Driver is shared by
// all requests and must be thread-safe; a Session serves one request at a
// time; a QueryStream belongs to the request that opened it, except Cancel,
// which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/ydb/status.h"
#include "db/ydb/types.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db::ydb {

// The parts of a datasource's connection string
// ("grpcs://login:password@host:port/database").
struct ConnectionParams {
  bool secure = true;                          // "grpcs": TLS; "grpc": plain
  std::string endpoint;                        // "host:port"
  std::string database;                        // always begins with "/"
  std::string login;                           // percent-decoded; empty: anonymous
  std::string password;                        // percent-decoded; never to be logged
  std::map<std::string, std::string> options;  // the datasource's runtime options
};

// Reads the string GetConnectionString builds for a "ydb" datasource.
// Errors name the part that is wrong, never the password.
Result<ConnectionParams> ParseConnectionString(std::string_view s);

// Rows as one parameter of the type List<Struct<member:type,...>>, which
// AS_TABLE reads as a table: the members in order, and per row one value
// per member, typed as the member.
struct RowList {
  std::vector<std::pair<std::string, Type>> members;
  std::vector<std::vector<TypedValue>> rows;
  // The YQL text of the type: "List<Struct<a:Int32,b:Optional<Utf8>>>"
  // (a member name that is not a plain ASCII word in single quotes).
  std::string TypeText() const;
  bool operator==(const RowList&) const = default;
};

// A statement as it goes over the wire: YQL text with "$name" parameters
// and their values, in the order they are declared; row lists after the
// single values.
struct Query {
  std::string text;
  std::vector<std::pair<std::string, TypedValue>> params;
  std::vector<std::pair<std::string, RowList>> lists;
};

// The transaction a statement runs in: a serializable read-write
// transaction begun with the statement and committed when it ends.
struct TxControl {
  enum class Mode { kSerializableReadWrite };
  Mode begin = Mode::kSerializableReadWrite;
  bool commit = true;
};

struct Column {
  std::string name;
  Type type;
};

// One part of a result set.  The first part of each result set carries its
// columns; later parts may leave them empty.  Each row holds one value per
// column, typed as the column.
struct ResultSetPart {
  uint64_t index = 0;  // which result set of the statement
  std::vector<Column> columns;
  std::vector<std::vector<TypedValue>> rows;
};

class QueryStream {
 public:
  virtual ~QueryStream() = default;
  // Fills `part` with the next part (its old content replaced, its storage
  // reused): true when one came, false when the statement has finished and
  // its transaction committed.  Blocks until the server sends something;
  // fails with the statement's status (commit failures included), or with
  // CLIENT_CANCELLED after Cancel.
  virtual Result<bool> Next(ResultSetPart& part) = 0;
  // Asks the server to stop the statement at once (gRPC: TryCancel).  Safe
  // from any thread, also while Next blocks on another; a blocked Next then
  // fails.  Calling it after the end does nothing.
  virtual void Cancel() = 0;
  // Ends the call, cancelling it first when parts are left unread, and
  // returns the call's final status.
  virtual Status Close() = 0;
};

class Session {
 public:
  // Deletes the session on the server within a short deadline.
  virtual ~Session() = default;
  // False once the server or the client has ended the session; a dead
  // session is never lent out again.
  virtual bool Alive() const = 0;
  // Starts `query` in the transaction `tx`.  The stream stops at once when
  // `ctx` ends (its deadline is the call's deadline, its stop token cancels
  // the call); the caller also cancels it through QueryStream::Cancel.
  virtual Result<std::unique_ptr<QueryStream>> ExecuteQuery(const Context& ctx, const Query& query,
                                                            const TxControl& tx) = 0;
};

struct TableColumn {
  std::string name;
  std::string type;  // YQL type text: "Optional<Utf8>", "Decimal(22,9)"
};

// One entry of a directory of the database's scheme.
struct DirectoryEntry {
  enum class Kind { kTable, kDirectory, kOther };
  std::string name;  // the entry's own name, without the directory's path
  Kind kind = Kind::kOther;
};

class Driver {
 public:
  // Closes the connections.  Every session must be gone first.
  virtual ~Driver() = default;
  // The columns of the table at the absolute `path`, in table order.
  virtual Result<std::vector<TableColumn>> DescribeTable(const Context& ctx, const std::string& path) = 0;
  // A new session of the query service.
  virtual Result<std::unique_ptr<Session>> CreateSession(const Context& ctx) = 0;
  // The entries directly inside the directory at the absolute `path` (the
  // scheme service's ListDirectory: YDB's own entry types reduced to table,
  // directory or other), in the server's order.  Fails with the status YDB
  // answered (SCHEME_ERROR for a missing path).
  virtual Result<std::vector<DirectoryEntry>> ListDirectory(const Context& ctx, const std::string& path) = 0;
};

// Opens a driver and proves the database answers before `ctx` ends.
using DriverOpener = std::function<Result<std::unique_ptr<Driver>>(const Context& ctx, const ConnectionParams& params)>;

// The client this build carries.
Result<std::unique_ptr<Driver>> OpenDriver(const Context& ctx, const ConnectionParams& params);

}  // namespace pelk::db::ydb
