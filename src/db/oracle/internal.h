// Pieces of the Oracle adapter shared by its source files.  Not for use
// outside src/db/oracle.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "db/odbc/conn.h"

namespace pelk::db::oracle {

// An anonymous PL/SQL block being written: declarations, statements and the
// binds of its ":N" placeholders, numbered in the order they are asked for.
// A bind inside PL/SQL carries at most 32 767 bytes; Lob writes a longer
// value into a LOB variable piece by piece, so that a block takes values of
// any size.
class plsqlBlock {
 public:
  // `first` is the number of the first placeholder (":result" may come before).
  explicit plsqlBlock(size_t first = 1) : next_(first) {}

  // The placeholder of `v`, bound as input.
  std::string Bind(Value v, odbc::TextAs text_as = odbc::TextAs::kNational);
  // The placeholder of an IN OUT bind of `kind` that starts as `v`.
  std::string InOut(odbc::OutKind kind, Value v, int64_t size, odbc::TextAs text_as);
  // Whether `v` is too long for one bind inside PL/SQL.
  static bool TooLong(const Value& v);
  // A CLOB variable (a BLOB for bytes) holding `v`, NULL for null or empty,
  // filled piece by piece; returns its name.  Usable as an IN OUT argument.
  std::string Lob(const Value& v, bool binary);
  // Appends a statement of the block's body (with its ";").
  void Add(std::string statement) { body_ += " " + std::move(statement); }

  // "DECLARE ... BEGIN ... END;", or "BEGIN ... END;" without declarations.
  std::string Sql() const;
  bool Empty() const { return body_.empty(); }
  // The binds, output ones included, for the placeholders of Sql().
  std::vector<odbc::Bind> binds;

 private:
  std::string placeholder() { return ":" + std::to_string(next_++); }
  size_t next_;
  size_t lobs_ = 0;
  std::string declarations_;
  std::string body_;
};

// Stores the header pairs in PELK_VARIABLES in one round trip ("PELK018"
// "Error save http request headers" on failure) and sets the response
// values an earlier request on this session may have left to NULL.  A
// session whose package state was discarded (PELK_VARIABLES replaced by a
// newer instance's start-up) gets one more try, which runs on the new package.
Status storePairs(const Context& ctx, odbc::Conn& conn, const Pairs& pairs);

}  // namespace pelk::db::oracle
