/*
 * readAtView applies one bounds rule over a string_view for both ReaderAt implementations.
 * BufferedReaderAt hands it only its unread bytes, so its offsets count from the read position,
 * while Read consumes those bytes from the front.
 */
#include "common/buffered_reader_at.h"

#include <algorithm>
#include <cstring>

namespace pelk::common {

namespace {

Result<ReadAtResult> readAtView(std::string_view data, char* dst, size_t len, int64_t off) {
  if (off < 0) return Fail("negative offset");
  // An offset at or past the end copies nothing and reports eof. For example, 10 bytes with off 10
  // give {0, true}.
  if (static_cast<uint64_t>(off) >= data.size()) return ReadAtResult{0, true};
  size_t avail = data.size() - static_cast<size_t>(off);
  size_t n = std::min(len, avail);
  if (n > 0) std::memcpy(dst, data.data() + off, n);
  // eof marks a short read. For example, 10 bytes with len 4 and off 8 copy 2 bytes and give {2,
  // true}.
  return ReadAtResult{n, n < len};
}

}  // namespace

Result<ReadAtResult> StringReaderAt::ReadAt(char* dst, size_t len, int64_t off) const {
  return readAtView(data_, dst, len, off);
}

Status BufferedReaderAt::Write(std::string_view data) {
  buf_.append(data);
  return Ok();
}

size_t BufferedReaderAt::Read(char* dst, size_t len) {
  size_t n = std::min(len, Len());
  if (n > 0) std::memcpy(dst, buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) {
    // A drained buffer starts over, so that a reused buffer does not grow.
    buf_.clear();
    pos_ = 0;
  }
  return n;
}

Result<ReadAtResult> BufferedReaderAt::ReadAt(char* dst, size_t len, int64_t off) const {
  // Bytes() begins at pos_, so offset 0 is the first unread byte, and this call never moves pos_.
  return readAtView(Bytes(), dst, len, off);
}

}  // namespace pelk::common
