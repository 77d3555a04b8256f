#include "admin/readiness.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace pelk::admin {

struct Readiness::Shared {
  struct Entry {
    db::DBPtr db;
    bool up = false;
    std::string error = "not checked yet";
    bool pinging = false;
    uint64_t round = 0;  // of the ping in flight
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;
  Clock::duration interval;
  Clock::duration timeout;
  bool checking = false;
  uint64_t round = 0;           // checks started so far
  Clock::time_point started{};  // of the last check

  bool pingsOfThisRound() const {
    for (const Entry& e : entries) {
      if (e.pinging && e.round == round) return true;
    }
    return false;
  }

  // Runs one check; called with the lock held, releases it while waiting.
  void check(const std::shared_ptr<Shared>& self, std::unique_lock<std::mutex>& lk) {
    checking = true;
    ++round;
    started = Clock::now();
    const Clock::time_point deadline = started + timeout;
    const std::string late = fmt::format("no answer within {} ms",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      if (e.pinging) {
        // Still waiting on the ping of an earlier check.
        e.up = false;
        e.error = late;
        continue;
      }
      e.pinging = true;
      e.round = round;
      // A thread per ping: a ping that hangs past its deadline holds up
      // nothing but itself.
      std::thread([self, i, deadline, db = e.db] {
        Status s = db->Ping(Context::Background().WithDeadline(deadline));
        std::lock_guard g(self->mu);
        Entry& done = self->entries[i];
        done.pinging = false;
        // An answer after the deadline leaves the datasource down until a
        // check in time says otherwise.
        if (Clock::now() <= deadline) {
          done.up = s.has_value();
          done.error = s ? "" : s.error().Text();
        }
        self->cv.notify_all();
      }).detach();
    }
    cv.wait_until(lk, deadline, [this] { return !pingsOfThisRound(); });
    for (Entry& e : entries) {
      if (e.pinging && e.round == round) {
        e.up = false;
        e.error = late;
      }
    }
    checking = false;
    cv.notify_all();
  }
};

Readiness::Readiness(std::vector<db::DBPtr> datasources, Clock::duration interval, Clock::duration timeout)
    : shared_(std::make_shared<Shared>()) {
  for (db::DBPtr& db : datasources) shared_->entries.push_back({std::move(db)});
  shared_->interval = interval;
  shared_->timeout = timeout;
}

Readiness::~Readiness() = default;

std::vector<Readiness::State> Readiness::Check() {
  Shared& s = *shared_;
  std::unique_lock lk(s.mu);
  if (s.checking) {
    s.cv.wait_until(lk, s.started + s.timeout, [&s] { return !s.checking; });
  } else if (s.round == 0 || Clock::now() - s.started >= s.interval) {
    s.check(shared_, lk);
  }
  std::vector<State> out;
  for (const Shared::Entry& e : s.entries) out.push_back({e.db->Name(), e.up, e.error});
  return out;
}

}  // namespace pelk::admin
