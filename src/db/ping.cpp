// The default readiness ping of an adapter: a trivial select through the
// adapter's own SelectQuery, so that it takes a pooled connection the way a
// request would.

#include "db/db.h"

namespace pelk::db {
namespace {

// Takes the rows of the ping and keeps none of them.
class discardWriter final : public exporter::RowWriter {
 public:
  Status Init(const std::vector<std::string>&, const std::vector<std::string>&) override { return Ok(); }
  Status WriteHeader() override { return Ok(); }
  Status WriteRow(const std::vector<Value>&) override { return Ok(); }
  Status Close() override { return Ok(); }
};

// A statement every database of the kind accepts and answers with one row.
std::string pingQuery(const std::string& kind) {
  if (kind == "oracle") return "SELECT 1 FROM DUAL";
  if (kind == "firebird") return "SELECT 1 FROM RDB$DATABASE";
  return "SELECT 1";
}

}  // namespace

Status DB::Ping(const Context& ctx) {
  discardWriter rows;
  Statement st;
  st.Query = pingQuery(Type());
  st.Writer = &rows;
  return SelectQuery(ctx, st);
}

}  // namespace pelk::db
