// A small ZIP archive reader and a streaming ZIP writer on zlib.
//
// The writer produces what spreadsheet packages and export downloads need:
// deflated entries streamed with their sizes and CRC in a data descriptor
// after the data, zero date and time fields, raw copies of compressed entries
// from another archive, and ZIP64 records once sizes, offsets or the entry
// count pass the classic limits (the outer archive of a large export can
// exceed 4 GiB).  Output goes through one 4096-byte buffer.
//
// Neither class is safe to share between threads; a reader may be used by
// one thread at a time while a writer copies from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffered_reader_at.h"
#include "common/io.h"
#include "misc/result.h"

namespace pelk::common {

// One entry of an archive's central directory.
struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint16_t mod_time = 0;
  uint16_t mod_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

class ZipReader {
 public:
  // Reads the central directory of the archive of `size` bytes in `src`;
  // `src` must outlive the reader.  Fails with "zip: not a valid zip file"
  // when no well-formed directory is found.
  static Result<ZipReader> Open(const ReaderAt& src, int64_t size);

  // Entries in directory order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // The decompressed bytes of `e`, checked against its CRC and size.
  // Errors: "zip: unsupported compression method", "zip: checksum error",
  // "zip: truncated entry" and the source's read errors.
  Result<std::string> ReadAll(const ZipEntry& e) const;

  // Where the compressed bytes of `e` begin in the source.
  Result<uint64_t> DataOffset(const ZipEntry& e) const;

  // Writes the compressed bytes of `e` unchanged into `out`.
  Status CopyCompressed(const ZipEntry& e, Output& out) const;

 private:
  explicit ZipReader(const ReaderAt& src, int64_t size) : src_(&src), size_(size) {}
  Status readDirectory();

  const ReaderAt* src_;
  int64_t size_;
  std::vector<ZipEntry> entries_;
};

class ZipWriter {
 public:
  static constexpr size_t kBufferSize = 4096;
  // zlib's level 1: spreadsheet XML shrinks nearly as well as at the default
  // level at a third of the cost (see bench/xlsx).
  static constexpr int kDefaultLevel = 1;

  // Writes an archive into `out`.  `start_offset` is the number of bytes the
  // sink already holds before the archive (offsets in the archive count from
  // the sink's start).
  explicit ZipWriter(Output& out, int level = kDefaultLevel, uint64_t start_offset = 0);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the open entry, if any, and starts a deflated entry named
  // `name` (deflate level `level`, or the writer's level when negative).
  // The returned stream belongs to the writer and stays valid until the next
  // Create, CopyRaw or Close.  After any error the writer is broken and every
  // later call returns that error.
  Result<Output*> Create(std::string_view name, int level = -1);

  // Finishes the open entry, if any, and adds `e` of `src` with its
  // compressed bytes, method, flags, times and CRC unchanged.
  Status CopyRaw(const ZipReader& src, const ZipEntry& e);

  // Finishes the open entry, writes the central directory and flushes the
  // buffer.  A second Close does nothing.
  Status Close();

  // Bytes produced so far (buffered ones included), from the sink's start.
  uint64_t Offset() const { return offset_; }

 private:
  class EntryStream;
  friend class EntryStream;

  Status put(std::string_view data);
  Status flushBuffer();
  Status finishEntry();
  Status fail(Error e);
  Status writeCentralDirectory();

  Output& out_;
  int level_;
  uint64_t offset_;
  char buf_[kBufferSize];
  size_t used_ = 0;
  std::vector<ZipEntry> entries_;
  std::unique_ptr<EntryStream> entry_;
  std::unique_ptr<Error> err_;
  bool closed_ = false;
};

}  // namespace pelk::common
