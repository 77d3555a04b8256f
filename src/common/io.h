// Byte output with an optional flush capability.  The HTTP response, files
// and in-memory buffers implement it; row writers and the ZIP writer write
// through it.  Not safe to share between threads unless an implementation says so.
#pragma once

#include <string>
#include <string_view>

#include "misc/result.h"

namespace pelk::common {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `data` or returns the error that stopped it.
  virtual Status Write(std::string_view data) = 0;
  // Whether Flush does anything; writers flush only outputs that can.
  virtual bool CanFlush() const { return false; }
  // Pushes buffered bytes to the peer.
  virtual Status Flush() { return Ok(); }
};

// Collects everything in a string.  For tests and small bodies.
class StringOutput final : public Output {
 public:
  Status Write(std::string_view data) override {
    buf_.append(data);
    return Ok();
  }
  const std::string& str() const { return buf_; }
  std::string& str() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace pelk::common
