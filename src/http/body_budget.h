// The memory that request bodies held in memory may take, process-wide.
//
// Bytes are taken before a body is kept in memory and given back when it
// goes; a body that finds no room is spooled to disk instead, and one that
// must be in memory waits for room a little while.  Safe to share between
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace pelk::http {

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  uint64_t Used() const;

  // Bytes taken from a budget; given back when the share is destroyed or
  // released.  Movable; not safe to share between threads.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), size_(o.size_) { o.size_ = 0; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { Release(); }

    uint64_t Size() const { return size_; }
    // Takes `more` bytes now if they are free; false (nothing taken) if not.
    bool Grow(uint64_t more);
    void Release();

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, uint64_t size) : budget_(budget), size_(size) {}
    BodyBudget* budget_ = nullptr;
    uint64_t size_ = 0;
  };

  // An empty share of this budget, to grow.
  Share Empty() { return Share(this, 0); }
  // `n` bytes, waiting until they are free, `until` passes or `stop` is
  // requested.  Nothing is taken (an empty share) when the wait ends without
  // room, at once when `n` exceeds the whole budget.
  Share Take(uint64_t n, Clock::time_point until, std::stop_token stop);

 private:
  bool tryTakeLocked(uint64_t n);
  void give(uint64_t n);

  const uint64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  uint64_t used_ = 0;
};

}  // namespace pelk::http
