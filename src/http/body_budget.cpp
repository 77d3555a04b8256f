/*
 * Counts the bytes held against a fixed limit under one mutex. Take waits on the condition
 * variable until tryTakeLocked finds room, Grow takes only what is free now, and a released share
 * gives its bytes back and wakes every waiter to try again.
 */
#include "http/body_budget.h"

namespace pelk::http {

uint64_t BodyBudget::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool BodyBudget::tryTakeLocked(uint64_t n) {
  // Compared as limit minus used, which never goes below zero because used never exceeds limit;
  // used plus n could wrap.
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void BodyBudget::give(uint64_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    used_ -= n;
  }
  freed_.notify_all();
}

BodyBudget::Share BodyBudget::Take(uint64_t n, Clock::time_point until, std::stop_token stop) {
  // No amount of freeing could fit this, so there is no point waiting.
  if (n > limit_) return Empty();
  std::unique_lock lk(mu_);
  if (!freed_.wait_until(lk, stop, until, [&] { return tryTakeLocked(n); })) return Empty();
  return Share(this, n);
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = o.budget_;
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

bool BodyBudget::Share::Grow(uint64_t more) {
  if (budget_ == nullptr) return false;
  std::lock_guard lk(budget_->mu_);
  if (!budget_->tryTakeLocked(more)) return false;
  size_ += more;
  return true;
}

void BodyBudget::Share::Release() {
  if (budget_ != nullptr) budget_->give(size_);
  size_ = 0;
}

}  // namespace pelk::http
