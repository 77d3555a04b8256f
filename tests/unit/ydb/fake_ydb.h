// An in-process stand-in for a YDB database behind the client interface.
//
// It keeps tables (columns with their YQL type texts, rows of typed values)
// by absolute path, answers a select with every row of the table named
// after its "from" (relative to the statement's TablePathPrefix), split into
// parts of `part_rows`, and answers any other statement with no rows.  It
// records every statement exactly as it would go over the wire (text, named
// typed parameters, transaction control) and plays scripted failures, each
// once, at the step it names.  Its directories are the folders of its table
// paths.  Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/ydb/client.h"
#include "db/ydb/status.h"

namespace pelk::db::ydb::testing {

struct FakeTable {
  std::vector<TableColumn> columns;
  std::vector<std::vector<TypedValue>> rows;
};

struct Fault {
  enum class At { kOpen, kDescribe, kCreateSession, kExecute, kPart, kClose, kList };
  At at;
  StatusCode code;
  std::string issues;
  // kPart: the failure comes instead of the part after this many parts.
  size_t after_parts = 0;
};

struct Sent {
  std::string text;
  std::vector<std::pair<std::string, TypedValue>> params;
  TxControl tx;
  std::vector<std::pair<std::string, RowList>> lists;
};

class FakeYdb {
 public:
  void AddTable(const std::string& path, FakeTable table);
  void Script(Fault f);
  // Rows per result-set part.
  void SetPartRows(size_t n);
  // A select blocks instead of sending the part after this many parts,
  // until its stream is cancelled.
  void HangAfterParts(size_t parts);
  // Blocks until a statement hangs as above.
  void WaitHanging();

  // An opener for YaDB::New; it records the parameters it was given.
  DriverOpener Opener();

  // What the stand-in saw.
  std::vector<Sent> Statements() const;
  ConnectionParams OpenedWith() const;
  int Describes() const;
  // The paths listed, in order.
  std::vector<std::string> Listed() const;
  int SessionsCreated() const;
  int SessionsDeleted() const;
  int Cancels() const;

 private:
  friend class fakeDriver;
  friend class fakeSession;
  friend class fakeStream;

  // The first scripted fault for `at` (for kPart: after `parts` parts),
  // removed from the script.  Caller holds mu_.
  std::optional<Fault> takeFault(Fault::At at, size_t parts = 0);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, FakeTable> tables_;
  std::deque<Fault> faults_;
  std::vector<Sent> sent_;
  ConnectionParams opened_with_;
  size_t part_rows_ = 2;
  size_t hang_after_ = SIZE_MAX;
  bool hanging_ = false;
  int describes_ = 0;
  std::vector<std::string> listed_;
  int sessions_created_ = 0;
  int sessions_deleted_ = 0;
  int cancels_ = 0;
};

}  // namespace pelk::db::ydb::testing
