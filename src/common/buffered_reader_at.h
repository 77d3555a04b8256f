// Random-access reads over byte sources, and a growable in-memory buffer that
// offers them.
//
// The XLSX export writes a whole generated template package into a
// BufferedReaderAt and reads it back as a ZIP archive, so the buffer is both
// an Output (writes append) and a ReaderAt.  Neither class is safe to share
// between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/io.h"
#include "misc/result.h"

namespace pelk::common {

// The outcome of one ReadAt: the byte count copied and whether the source
// ended before the destination was filled.
struct ReadAtResult {
  size_t n = 0;
  bool eof = false;
};

// A source of bytes readable at any offset without a shared position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Copies up to `len` bytes starting `off` bytes into the source.  A short
  // read sets eof; an offset at or past the end gives n 0 and eof.  A negative
  // offset is the error "negative offset".
  virtual Result<ReadAtResult> ReadAt(char* dst, size_t len, int64_t off) const = 0;
};

// A ReaderAt over bytes owned elsewhere; they must outlive the reader.
class StringReaderAt final : public ReaderAt {
 public:
  explicit StringReaderAt(std::string_view data) : data_(data) {}
  Result<ReadAtResult> ReadAt(char* dst, size_t len, int64_t off) const override;

 private:
  std::string_view data_;
};

// A growable byte buffer with a read position.  Write appends; Read consumes
// from the read position; Len is the unread byte count; ReadAt reads relative
// to the read position without moving it.
class BufferedReaderAt final : public Output, public ReaderAt {
 public:
  BufferedReaderAt() = default;
  BufferedReaderAt(const BufferedReaderAt&) = delete;
  BufferedReaderAt& operator=(const BufferedReaderAt&) = delete;

  Status Write(std::string_view data) override;
  // Consumes up to `len` unread bytes; returns the count (0 once drained).
  size_t Read(char* dst, size_t len);
  size_t Len() const { return buf_.size() - pos_; }
  // The unread bytes.
  std::string_view Bytes() const { return std::string_view(buf_).substr(pos_); }

  Result<ReadAtResult> ReadAt(char* dst, size_t len, int64_t off) const override;

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace pelk::common
