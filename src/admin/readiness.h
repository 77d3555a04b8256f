// Whether every datasource answers, for the readiness probe.
//
// A check pings all datasources at once (DB::Ping), each under the check's
// deadline, and runs at most once per interval whatever the request rate:
// callers within an interval of the last check get its result, and a caller
// that comes while a check runs waits for it, never past its deadline.  A
// ping that has not answered by the deadline counts as down, and that
// datasource gets no second ping until the first one returns, so a hanging
// database never piles up pings.  Safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"

namespace pelk::admin {

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;

  struct State {
    std::string name;
    bool up = false;
    std::string error;  // why it is down
  };

  explicit Readiness(std::vector<db::DBPtr> datasources, Clock::duration interval = std::chrono::seconds(1),
                     Clock::duration timeout = std::chrono::seconds(1));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The datasources' states after the last check, in the order given,
  // running a new check first when the last one is an interval old.
  std::vector<State> Check();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // shared with pings that outlive a check
};

}  // namespace pelk::admin
