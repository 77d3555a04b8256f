// This build carries no YDB client: a "ydb" datasource stops start-up with
// a plain explanation instead of failing somewhere deeper.
#include "db/ydb/client.h"

namespace pelk::db::ydb {

Result<std::unique_ptr<Driver>> OpenDriver(const Context&, const ConnectionParams&) {
  return Fail("this build has no YDB client");
}

}  // namespace pelk::db::ydb
