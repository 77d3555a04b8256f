// The row queue between an export's producer and the package writer.
//
// Rows arrive in order and the producer is paced by the writer, with a
// fixed bound on what waits in between: rows travel in small batches (at most
// kBatchRows rows or about kBatchBytes bytes), and one batch at a time is in
// the hand-over slot.  Handing over single rows would cost a thread wake-up
// per row, which on a busy machine dominated the whole export.  The producer
// closes the queue after the last row; the consumer says when it stops
// taking rows, so that a producer never waits for a writer that has gone.
// Safe to share between exactly one producer thread and one consumer thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "json/value.h"

namespace pelk::xlsx_api {

class RowChan {
 public:
  static constexpr size_t kBatchRows = 512;
  static constexpr size_t kBatchBytes = 256 * 1024;

  RowChan() { pending_.reserve(kBatchRows); }
  RowChan(const RowChan&) = delete;
  RowChan& operator=(const RowChan&) = delete;

  // Queues `row` (taking its contents); waits while a full batch cannot be
  // handed over yet.  Returns false, and leaves `row` untouched, once the
  // receiver has gone.
  bool Send(List& row);
  // Ends the rows (the last partial batch is handed over); the receiver
  // drains what is queued and then sees the end.
  void Close();
  // Waits for the next row (true) or for the end of the rows (false).
  bool Receive(List& row);
  // Called by the consumer when it stops taking rows; wakes a waiting Send.
  void ReceiverGone();

 private:
  static size_t weight(const List& row);
  // Moves the producer's batch into the slot, waiting for the slot to be free.
  bool handOver(std::unique_lock<std::mutex>& l);

  // Producer side, touched only by the producer.
  std::vector<List> pending_;
  size_t pendingBytes_ = 0;
  // Consumer side, touched only by the consumer.
  std::vector<List> taken_;
  size_t next_ = 0;
  // The hand-over slot.
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::vector<List> slot_;
  bool full_ = false, closed_ = false, gone_ = false;
};

inline size_t RowChan::weight(const List& row) {
  size_t n = 32 * row.size();
  for (const Value& v : row) {
    if (v.IsString()) n += v.AsString().size();
  }
  return n;
}

inline bool RowChan::handOver(std::unique_lock<std::mutex>& l) {
  while (full_ && !gone_) notFull_.wait(l);
  if (gone_) return false;
  slot_.swap(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  full_ = true;
  notEmpty_.notify_one();
  return true;
}

inline bool RowChan::Send(List& row) {
  size_t w = weight(row);
  if (pending_.size() >= kBatchRows || (pendingBytes_ + w > kBatchBytes && !pending_.empty())) {
    std::unique_lock l(mu_);
    if (!handOver(l)) return false;
  } else if (pending_.empty()) {
    // Do not queue behind a writer that has already stopped.
    std::lock_guard l(mu_);
    if (gone_) return false;
  }
  pending_.emplace_back(std::move(row));
  row.clear();
  pendingBytes_ += w;
  return true;
}

inline void RowChan::Close() {
  std::unique_lock l(mu_);
  if (!pending_.empty()) handOver(l);
  closed_ = true;
  notEmpty_.notify_one();
}

inline bool RowChan::Receive(List& row) {
  if (next_ >= taken_.size()) {
    std::unique_lock l(mu_);
    while (!full_ && !closed_) notEmpty_.wait(l);
    if (!full_) return false;
    taken_.swap(slot_);
    slot_.clear();
    next_ = 0;
    full_ = false;
    notFull_.notify_one();
  }
  row = std::move(taken_[next_++]);
  return true;
}

inline void RowChan::ReceiverGone() {
  std::lock_guard l(mu_);
  gone_ = true;
  notFull_.notify_one();
}

}  // namespace pelk::xlsx_api
