// An in-process YDB server on gRPC++, for the client's tests, the end-to-end
// tests and the export benchmark.
//
// It implements exactly the methods the client calls, on YDB's own
// generated classes: ListEndpoints, Login, the table service's
// CreateSession, DeleteSession and DescribeTable, the scheme service's
// ListDirectory, and the query service's
// CreateSession, DeleteSession, AttachSession and ExecuteQuery.  It listens
// on `endpoints` loopback ports that share one database; ListEndpoints names
// them all.  With a user set, every call but Login needs a token that Login
// gave and that has not expired or been revoked (else UNAUTHENTICATED).
// Tables are described and selected by name (a table below a directory by
// its path, quoted in a select: from `dir/table`); a select ("select ...
// from <table> ...") answers every row of the table, in parts of `part_rows`,
// the columns in the first part only; any other statement answers no rows.
// Every call and every statement is recorded as it arrived, and scripted
// faults are played once each, in order.  Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "protos/ydb_query.pb.h"
#include "protos/ydb_value.pb.h"

namespace pelk::db::ydb::testing {

struct FakeTable {
  std::vector<Ydb::Column> columns;
  std::vector<Ydb::Value> rows;
  // Rows made on the fly instead: `generate(i, row)` fills row i of `count`.
  size_t count = 0;
  std::function<void(size_t, Ydb::Value*)> generate;
};

// What ExecuteQuery does instead of sending the part numbered `at_part`.
struct ExecFault {
  size_t at_part = 0;
  // A part with this status and issue; or, when `grpc` is not OK, the call
  // ends with that gRPC status; or, with `hang`, the call waits until the
  // client cancels it.
  Ydb::StatusIds::StatusCode status = Ydb::StatusIds::SUCCESS;
  grpc::StatusCode grpc = grpc::StatusCode::OK;
  std::string issue;
  bool hang = false;

  static ExecFault Answer(size_t at, Ydb::StatusIds::StatusCode status, std::string issue) {
    return ExecFault{at, status, grpc::StatusCode::OK, std::move(issue), false};
  }
  static ExecFault EndCall(size_t at, grpc::StatusCode code, std::string issue) {
    return ExecFault{at, Ydb::StatusIds::SUCCESS, code, std::move(issue), false};
  }
  static ExecFault Hang(size_t at) { return ExecFault{at, Ydb::StatusIds::SUCCESS, grpc::StatusCode::OK, "", true}; }
};

struct CallRecord {
  std::string method;  // "ListEndpoints", "Login", "Table.CreateSession", "Query.ExecuteQuery", ...
  int endpoint = 0;
  std::string database;  // the "x-ydb-database" metadata
  std::string token;     // the "x-ydb-auth-ticket" metadata
};

struct ExecRecord {
  int endpoint = 0;
  Ydb::Query::ExecuteQueryRequest request;
};

class FakeYdbServer {
 public:
  struct Options {
    int endpoints = 1;
    std::string database = "/local";
    std::string user;  // empty: anonymous access
    std::string password;
    std::chrono::milliseconds token_life{std::chrono::hours(1)};
    size_t part_rows = 2;
    std::string tls_cert;  // PEM; empty: plain
    std::string tls_key;
    // DescribeTable without a session answers BAD_REQUEST, as servers that
    // want one do.
    bool describe_needs_session = false;
    // Called with each statement as it arrives, under the server's lock.
    std::function<void(const ExecRecord&)> on_execute;
  };

  explicit FakeYdbServer(Options options);
  ~FakeYdbServer();
  FakeYdbServer(const FakeYdbServer&) = delete;
  FakeYdbServer& operator=(const FakeYdbServer&) = delete;

  // "127.0.0.1:port" of endpoint i.
  std::string Address(int i = 0) const;

  // A table at "<database>/<name>".
  void AddTable(const std::string& name, FakeTable table);
  void FailExecute(ExecFault fault);
  // The next DescribeTable answers this status.
  void FailDescribe(Ydb::StatusIds::StatusCode status, std::string issue);
  // What ListEndpoints answers from now on: "host:port" each.
  void SetDiscovery(std::vector<std::string> addresses);
  // Tokens given so far are refused from now on.
  void RevokeTokens();
  // The server drops the session: its attach stream ends and it is unknown
  // from then on.
  void EndSession(const std::string& id);
  // Blocks until an ExecuteQuery hangs as a fault asked.
  void WaitHanging();

  std::vector<CallRecord> Calls() const;
  std::vector<ExecRecord> Executions() const;
  // Query sessions created, on which endpoint, and whether still held.
  struct SessionInfo {
    std::string id;
    int endpoint = 0;
    bool attached = false;
    bool alive = true;
    bool deleted = false;  // by DeleteSession
  };
  std::vector<SessionInfo> Sessions() const;
  int Logins() const;
  // ExecuteQuery calls that ended because the client cancelled them.
  int Cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Node;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace pelk::db::ydb::testing
