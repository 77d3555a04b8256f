// An in-process DB for binding and rendering tests: a routine catalogue by
// name, the constants of one datasource kind, and a record of every call that
// would reach the database.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "misc/errors.h"

namespace pelk::testing {

struct RecordedCall {
  db::Pairs pairs;
  db::RpcBody body;
};

class FakeDB final : public db::DB {
 public:
  // A PostgreSQL-like datasource; `upper` gives Oracle-like names and types.
  explicit FakeDB(bool upper = false) : upper_(upper) {}

  // Adds an overload; parameters are {name, type, req} in position order.
  struct P {
    std::string name;
    std::string type;
    bool req = false;
    bool variadic = false;
  };
  db::RoutinePtr Add(const std::string& name, std::vector<P> params, std::string type = "FUNCTION") {
    auto r = std::make_shared<db::Routine>();
    r->Name = name;
    r->Type = std::move(type);
    r->Schema = "public";
    int64_t pos = 1;
    for (auto& p : params) r->Params.push_back({p.name, p.type, pos++, p.req, p.variadic, ""});
    routines_[name].push_back(r);
    return r;
  }

  // The next ExecuteRequest answers this.
  Result<db::ExecuteRequestResult> next = db::ExecuteRequestResult{};
  std::vector<RecordedCall> calls;
  bool dml = false;  // publish the DML route

  db::RoutineCache* Cache() override { return nullptr; }
  Status Close() override { return Ok(); }
  bool DmlEnabled() const override { return dml; }
  const std::string& Name() const override { return name_; }
  std::string Type() const override { return upper_ ? "oracle" : "postgresql"; }
  bool NeedUpperCase() const override { return upper_; }
  std::vector<std::string> GetBlobTypeName() const override {
    return upper_ ? std::vector<std::string>{"BLOB"} : std::vector<std::string>{"bytea"};
  }
  std::vector<std::string> GetSingleParamTypeNames() const override {
    return upper_ ? std::vector<std::string>{"VARCHAR2", "CLOB", "BLOB"}
                  : std::vector<std::string>{"text", "json", "jsonb"};
  }
  // Marks blob arguments so a test can see the wrapping happened.
  Value GetBlobType(std::string bytes) const override { return Value(List{Value("blob"), Value(Bytes{bytes})}); }

  Result<std::vector<db::RoutinePtr>> GetProceduresByName(const std::string& name) const override {
    auto it = routines_.find(upper_ ? Upper(name) : name);
    if (it == routines_.end()) return tl::unexpected(misc::ErrRoutineNotFound(name));
    return it->second;
  }
  Status InitCache(const Context&) override { return Ok(); }
  Status ReloadCache(const Context&) override { return Ok(); }
  Result<db::ExecuteRequestResult> ExecuteRequest(const Context&, const db::Pairs& pairs,
                                                  const db::RpcBody& body) override {
    calls.push_back({pairs, body});
    return next;
  }
  Status SelectQuery(const Context&, const db::Statement&) override { return Fail("not used"); }
  Result<int64_t> InsertQuery(const Context&, const db::Statement&) override { return Fail("not used"); }
  Result<int64_t> UpdateQuery(const Context&, const db::Statement&) override { return Fail("not used"); }
  Result<int64_t> DeleteQuery(const Context&, const db::Statement&) override { return Fail("not used"); }

 private:
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  bool upper_;
  std::string name_ = "test";
  std::map<std::string, std::vector<db::RoutinePtr>> routines_;
};

}  // namespace pelk::testing
