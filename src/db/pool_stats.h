// The figures of a connection pool, as adapters report them to the metrics.
#pragma once

#include <cstdint>

namespace pelk::db {

struct PoolStats {
  int64_t open = 0;    // connections open or being opened
  int64_t in_use = 0;  // lent out to a request or a task
  int64_t idle = 0;    // open and waiting in the pool
  uint64_t waits = 0;  // acquisitions since start that found every connection busy and had to wait
};

}  // namespace pelk::db
