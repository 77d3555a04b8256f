// An anonymous temporary file: created in $TMPDIR (else /tmp) and unlinked the
// moment it exists, so its bytes live only as long as the descriptor and
// disappear on every path, a crash included.  Request bodies and uploads that
// do not fit in memory wait here.  Not safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "misc/result.h"

namespace pelk::common {

class TempFile {
 public:
  // A new empty file; the error carries the system's reason.
  static Result<std::unique_ptr<TempFile>> Create();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Appends all of `data`; "write temporary file: <reason>" on failure.
  Status Append(std::string_view data);
  uint64_t Size() const { return size_; }
  // The whole content, read back from the file.
  Result<std::string> ReadAll() const;

 private:
  explicit TempFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

}  // namespace pelk::common
