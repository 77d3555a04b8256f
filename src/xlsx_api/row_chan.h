// The row queue between an export's producer and the package writer: a
// queue of capacity 1 with a close by the producer and a "receiver gone"
// signal by the consumer (so that a producer never waits for a writer that
// has stopped).  Safe to share between exactly one producer thread and one
// consumer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "json/value.h"

namespace pelk::xlsx_api {

class RowChan {
 public:
  RowChan() = default;
  RowChan(const RowChan&) = delete;
  RowChan& operator=(const RowChan&) = delete;

  // Waits until the slot is free and puts `row` in it.  Returns false, and
  // leaves `row` untouched, once the receiver has gone.
  bool Send(List& row);
  // Ends the rows; the receiver drains the slot and then sees the end.
  void Close();
  // Waits for a row (true) or for the end of the rows (false).
  bool Receive(List& row);
  // Called by the consumer when it stops taking rows; wakes a waiting Send.
  void ReceiverGone();

 private:
  // Both sides spin briefly before sleeping: the producer and the writer
  // usually run in step, and a futex wake per row would cost more than the row.
  static constexpr int kSpin = 4000;

  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  List slot_;
  bool full_ = false, closed_ = false, gone_ = false;
  bool sendWaiting_ = false, recvWaiting_ = false;
  std::atomic<int> state_{0};  // bit 0: full, bit 1: closed or gone
};

inline bool RowChan::Send(List& row) {
  for (int i = 0; i < kSpin && state_.load(std::memory_order_acquire) == 1; ++i) __builtin_ia32_pause();
  std::unique_lock l(mu_);
  while (full_ && !gone_) {
    sendWaiting_ = true;
    notFull_.wait(l);
  }
  sendWaiting_ = false;
  if (gone_ || closed_) return false;
  slot_.swap(row);
  full_ = true;
  state_.store(1, std::memory_order_release);
  if (recvWaiting_) {
    l.unlock();
    notEmpty_.notify_one();
  }
  return true;
}

inline void RowChan::Close() {
  std::unique_lock l(mu_);
  closed_ = true;
  state_.store(state_.load() | 2, std::memory_order_release);
  l.unlock();
  notEmpty_.notify_one();
}

inline bool RowChan::Receive(List& row) {
  for (int i = 0; i < kSpin && state_.load(std::memory_order_acquire) == 0; ++i) __builtin_ia32_pause();
  std::unique_lock l(mu_);
  while (!full_ && !closed_) {
    recvWaiting_ = true;
    notEmpty_.wait(l);
  }
  recvWaiting_ = false;
  if (!full_) return false;
  row.swap(slot_);
  slot_.clear();
  full_ = false;
  state_.store(closed_ ? 2 : 0, std::memory_order_release);
  if (sendWaiting_) {
    l.unlock();
    notFull_.notify_one();
  }
  return true;
}

inline void RowChan::ReceiverGone() {
  std::unique_lock l(mu_);
  gone_ = true;
  state_.store(state_.load() | 2, std::memory_order_release);
  l.unlock();
  notFull_.notify_one();
}

}  // namespace pelk::xlsx_api
