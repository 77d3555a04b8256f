// The generic SQL connection layer: one database session seen through
// `Value`s, and the pool of such sessions that SQL Server and Oracle
// datasources are served from.
//
// `Conn` is the whole surface an adapter talks to: statements with typed
// binds (positional "?" or named ":name"/"@name" placeholders, input and
// output), row sets, transactions.  The real implementation speaks ODBC
// (odbc/odbc.h); tests put a scripted stand-in behind the same interface to
// check what an adapter sends when the server itself cannot run here.
//
// A connection is used by one thread at a time (the pool lends it to one
// request).  Every call that takes a context stops the running statement at
// once when the context is cancelled and fails with the context's error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/rows.h"
#include "json/value.h"
#include "misc/context.h"
#include "misc/result.h"

namespace pelk::db::odbc {

// What an output bind reads back after the statement ran.
enum class OutKind {
  kNone,    // an input bind
  kNumber,  // a double
  kText,    // a string of at most `size` characters (default 4000)
  kClob,    // a long string of at most `size` characters (default 1 Mi)
  kBlob,    // bytes, at most `size` of them (default 1 MiB)
  kTime,    // a time point
  kDecimal, // an exact number, as decimal text (ODBC's locale-free form)
};

// How a text input travels.  National text (the default) keeps every
// character whatever the database's character set.  Text in the database's
// own character set is what a VARCHAR2 column holds, so comparing such a
// column with it converts the value, not the column, and the column's index
// still serves; the driver converts the characters on the way.
enum class TextAs { kNational, kDatabase };

// One value bound to a placeholder of a statement.
//
// Positional binds (no name) fill the "?" placeholders in order.  Named binds
// carry their placeholder with its marker, ":result" or "@p1": every such
// token of the statement text (outside literals and comments) becomes a "?"
// bound to that value, so a name used twice binds twice and the order of the
// binds does not matter.  A statement takes either only positional or only
// named binds.  Output values never truncate: a value larger than its buffer
// fails the statement.
struct Bind {
  Value value;                   // input value; for outputs the initial value of an IN OUT bind
  std::string name;              // ":name" or "@name"; empty for a positional bind
  OutKind out = OutKind::kNone;  // set for an output bind
  bool in_out = false;           // with `out`: the value goes in too
  int64_t size = 0;              // output buffer in characters (text) or bytes (blob); 0 = the default
  TextAs text_as = TextAs::kNational;  // for a string value

  static Bind In(Value v) {
    Bind b;
    b.value = std::move(v);
    return b;
  }
  static Bind Named(std::string name, Value v) {
    Bind b = In(std::move(v));
    b.name = std::move(name);
    return b;
  }
  static Bind Out(OutKind kind, int64_t size = 0, std::string name = {}) {
    Bind b;
    b.name = std::move(name);
    b.out = kind;
    b.size = size;
    return b;
  }
  // An IN OUT bind: `v` goes in, the value the statement leaves comes back.
  static Bind InOut(OutKind kind, Value v, int64_t size = 0, std::string name = {}) {
    Bind b = Out(kind, size, std::move(name));
    b.value = std::move(v);
    b.in_out = true;
    return b;
  }
};

// Positional input binds for `values`, in order.
std::vector<Bind> Positional(const std::vector<Value>& values);

struct ExecResult {
  int64_t affected = -1;   // rows changed by all statements of the batch together, -1 when the driver tells none
  std::vector<Value> out;  // one per output bind, in bind order; null for SQL NULL
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Runs one statement (or a batch), reads past every result it produces,
  // and returns the affected-row count and the output binds.  An error in
  // any part of a batch fails the call.
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const std::vector<Bind>& binds) = 0;
  // Runs a query and opens its first result that has columns (no columns when
  // there is none).  Input binds only.  Rows are read as the cursor advances,
  // never gathered; the cursor must be destroyed before the next call on this
  // connection and must not outlive it.
  virtual Result<std::unique_ptr<RowSet>> Query(const Context& ctx, std::string_view sql,
                                                const std::vector<Bind>& binds) = 0;

  // Starts a transaction: statements from here on commit or roll back together.
  virtual Status Begin(const Context& ctx) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  // Rolls the open transaction back; runs to the end whatever the request's
  // context says, since it is what cleans up after a cancelled request.
  virtual Status Rollback() = 0;
  virtual bool InTransaction() const = 0;

  // Whether the session is lost (its link failed); a broken connection is
  // closed instead of being lent out again.
  virtual bool Broken() const = 0;
  // One round trip that proves the session answers.
  virtual Status Ping(const Context& ctx) = 0;
};

using ConnPool = Pool<Conn>;

}  // namespace pelk::db::odbc
