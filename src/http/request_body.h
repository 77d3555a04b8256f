// Request bodies as they are read (internal to the http package).
//
// A body is kept in memory while the process-wide body budget has room for
// it, and spooled to an unlinked temporary file once it has not, so that
// many large uploads at once fill the disk's cache rather than the process.
// The budget is charged for bytes as they arrive, never for a declared
// length: a client that announces a large body and sends nothing costs
// nothing.  A body in memory is charged twice its size: the handler binds it
// into a call's arguments, a copy as large as the body, while the body itself
// is still held.  Not safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "common/temp_file.h"
#include "http/body_budget.h"
#include "misc/result.h"

namespace pelk::http {

class RequestBody {
 public:
  // What the budget is charged per byte of body in memory.
  static constexpr uint64_t kCharge = 2;

  // Charges `budget` from now on; until then no body fits in memory.
  void SetBudget(BodyBudget& budget) { share_ = budget.Empty(); }
  // The body is about to arrive; `length` when the request declared it,
  // which bounds how far the memory for it grows ahead of its bytes.
  Status Begin(std::optional<uint64_t> length);
  // Keeps the next bytes; the error when the spool file cannot take them.
  Status Append(std::string_view data);

  bool Spooled() const { return spool_ != nullptr; }
  uint64_t Size() const { return spool_ ? spool_->Size() : text_.size(); }
  // The body read into memory (empty when spooled).
  std::string& Text() { return text_; }
  // The budget held for the body in memory.
  BodyBudget::Share& Share() { return share_; }
  // The spool file, when the body went to disk.
  std::unique_ptr<common::TempFile>& Spool() { return spool_; }
  // Why the last Append failed.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  bool reserve(uint64_t want);
  Status spill();

  BodyBudget::Share share_;
  std::optional<uint64_t> declared_;
  uint64_t room_ = 0;  // bytes of text_ the share pays for
  std::string text_;
  std::unique_ptr<common::TempFile> spool_;
  std::optional<Error> failure_;
};

// The Beast body type that reads into a RequestBody.
struct SpoolBody {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!body_.Begin(length ? std::optional<uint64_t>(*length) : std::nullopt)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.Append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace pelk::http
