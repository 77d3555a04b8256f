// Request bodies and queries from outside, bound to a small catalogue.  The
// first byte picks the request shape; the rest is the JSON body or the query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/unit/rpc/fake_db.h"
#include "misc/errors.h"
#include "rpc/rpc.h"

namespace {

pelk::testing::FakeDB& catalogue(bool upper) {
  static auto make = [](bool up) {
    auto* db = new pelk::testing::FakeDB(up);
    using P = pelk::testing::FakeDB::P;
    db->Add(up ? "F" : "f", {});
    db->Add(up ? "F" : "f", {P{"a", "text"}, P{"b", "integer", true}});
    db->Add(up ? "F" : "f", {P{up ? "A" : "a", "text"}, P{up ? "JPARAMS" : "jparams", "jsonb"}});
    db->Add(up ? "F" : "f", {P{"x", "text", false, true}, P{"body", "text"}});
    return db;
  };
  static pelk::testing::FakeDB* lower = make(false);
  static pelk::testing::FakeDB* upperDb = make(true);
  return upper ? *upperDb : *lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t shape = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  pelk::http::Request r;
  r.path_params["proc"] = "f";
  if (shape & 1) {
    r.method = "GET";
    r.raw_query = std::string(rest);
    if (shape & 4) r.headers.Add("X-JParams", (shape & 8) ? "body" : "off");
  } else {
    r.method = "POST";
    r.headers.Add("Content-Type", (shape & 4) ? "application/x-www-form-urlencoded" : "application/json");
    r.body = std::string(rest);
  }
  const pelk::db::DB& db = catalogue(shape & 2);
  auto call = pelk::rpc::New(r, db);
  if (!call) {
    // Everything a request can cause is answered with a public code.
    if (pelk::misc::FindWrapper(call.error()) == nullptr) std::abort();
    return 0;
  }
  const auto& body = call->Body;
  if (body.Args.size() != body.Pars.size() || body.Routine == nullptr) std::abort();
  for (const auto& name : body.Pars) {
    bool found = false;
    for (const auto& p : body.Routine->Params) found = found || p.Name == name;
    if (!found) std::abort();
  }
  return 0;
}
