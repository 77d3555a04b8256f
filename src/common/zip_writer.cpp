/*
 * Writes a ZIP archive into an Output through the fixed buffer buf_. put copies header and
 * descriptor bytes into it, flushBuffer passes them on, and EntryStream lets deflate fill the same
 * buffer directly. Create writes a local header with zero sizes and the descriptor flag, and the
 * caller then streams the data. The next Create, CopyRaw or Close finishes that entry by draining
 * deflate and adding a data descriptor. Each finished entry is kept in entries_ for the central
 * directory that Close writes. The first error is stored in err_ and handed back by later calls.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/zip.h"

namespace pelk::common {

namespace {

constexpr uint64_t kMax32 = 0xffffffff;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;

// Writes the low byte first. For example, put32 of 0x11223344 appends 44 33 22 11.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xffff));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v & kMax32));
  put32(b, static_cast<uint32_t>(v >> 32));
}

// Create sets kFlagUtf8 on any name with a byte of 0x80 or above.
bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An entry needs ZIP64 fields when one of its sizes or its offset does not
// fit the classic 32-bit fields.
bool needsZip64(const ZipEntry& e) {
  // Uses >= rather than >, because a value of exactly kMax32 would look like the all-ones marker
  // that ZipReader::readDirectory takes to mean "see the ZIP64 extra".
  return e.compressed_size >= kMax32 || e.uncompressed_size >= kMax32 || e.local_header_offset >= kMax32;
}

// When sizes_known is false, the CRC and both sizes are zero because they follow in the data
// descriptor. The extra length is always 0, so a local header never carries ZIP64 fields.
std::string localHeader(const ZipEntry& e, bool sizes_known) {
  std::string h;
  h.reserve(30 + e.name.size());
  put32(h, 0x04034b50);
  put16(h, 20);
  put16(h, e.flags);
  put16(h, e.method);
  put16(h, e.mod_time);
  put16(h, e.mod_date);
  put32(h, sizes_known ? e.crc32 : 0);
  put32(h, sizes_known ? static_cast<uint32_t>(e.compressed_size) : 0);
  put32(h, sizes_known ? static_cast<uint32_t>(e.uncompressed_size) : 0);
  put16(h, static_cast<uint16_t>(e.name.size()));
  put16(h, 0);
  h += e.name;
  return h;
}

std::string dataDescriptor(const ZipEntry& e) {
  std::string d;
  put32(d, 0x08074b50);
  put32(d, e.crc32);
  // needsZip64 also counts the offset, so an entry that starts past 4 GiB gets 8-byte sizes here.
  // This matches the ZIP64 extra the central directory gives it.
  if (needsZip64(e)) {
    put64(d, e.compressed_size);
    put64(d, e.uncompressed_size);
  } else {
    put32(d, static_cast<uint32_t>(e.compressed_size));
    put32(d, static_cast<uint32_t>(e.uncompressed_size));
  }
  return d;
}

}  // namespace

// The stream of one deflated entry.  Deflate writes straight into the
// archive's buffer, so compressed bytes are copied only once on their way out.
class ZipWriter::EntryStream final : public Output {
 public:
  EntryStream(ZipWriter& w, ZipEntry e) : w_(w), e_(std::move(e)) {}
  ~EntryStream() override {
    if (init_) deflateEnd(&zs_);
  }

  // Uses the same raw-deflate window as the reader's inflate. init_ records success, so the
  // destructor calls deflateEnd only on a stream that was set up.
  Status Init(int level) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("zip: deflate init failed");
    }
    init_ = true;
    return Ok();
  }

  Status Write(std::string_view data) override {
    if (w_.err_) return Fail(*w_.err_);
    if (data.empty()) return Ok();
    // The CRC and the uncompressed size come from the caller's bytes before compression. Both go
    // into the descriptor and the central record.
    e_.crc32 = static_cast<uint32_t>(crc32_z(e_.crc32, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    e_.uncompressed_size += data.size();
    // zlib counts input in 32-bit units; feed huge writes in slices.
    while (!data.empty()) {
      // Slices of 1 << 30 bytes keep avail_in within zlib's 32-bit uInt.
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      if (auto s = pump(Z_NO_FLUSH); !s) return s;
      data.remove_prefix(n);
    }
    return Ok();
  }

  // Ends the deflate stream and returns the finished entry record.
  Result<ZipEntry> Finish() {
    // With no more input, Z_FINISH drains everything deflate still holds and ends the stream.
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (auto s = pump(Z_FINISH); !s) return Fail(s.error());
    return e_;
  }

 private:
  Status pump(int flush) {
    for (;;) {
      // The buffer is flushed only when full, so deflate output always follows any header bytes
      // that put left in it.
      if (w_.used_ == kBufferSize) {
        if (auto s = w_.flushBuffer(); !s) return s;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(w_.buf_ + w_.used_);
      zs_.avail_out = static_cast<uInt>(kBufferSize - w_.used_);
      int rc = deflate(&zs_, flush);
      // produced is what deflate wrote into the free space. offset_ and compressed_size grow by
      // it, which keeps Offset() and later local header offsets exact.
      size_t produced = kBufferSize - w_.used_ - zs_.avail_out;
      w_.used_ += produced;
      w_.offset_ += produced;
      e_.compressed_size += produced;
      if (rc == Z_STREAM_END) return Ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) return w_.fail(Error("zip: deflate failed"));
      // Under Z_NO_FLUSH, all input consumed with output space left means deflate has nothing more
      // to emit for now. A full buffer loops to flush and continue. Z_FINISH loops until
      // Z_STREAM_END.
      if (flush == Z_NO_FLUSH && zs_.avail_in == 0 && zs_.avail_out > 0) return Ok();
    }
  }

  ZipWriter& w_;
  ZipEntry e_;
  z_stream zs_{};
  bool init_ = false;
};

// Passes bytes into the archive buffer (for raw copies).
class BufferSink final : public Output {
 public:
  // Lets ZipReader::CopyCompressed write into the archive through put, which keeps offset_
  // current.
  explicit BufferSink(std::function<Status(std::string_view)> put) : put_(std::move(put)) {}
  Status Write(std::string_view data) override { return put_(data); }

 private:
  std::function<Status(std::string_view)> put_;
};

ZipWriter::ZipWriter(Output& out, int level, uint64_t start_offset)
    : out_(out), level_(level), offset_(start_offset) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::fail(Error e) {
  // Only the first error is kept, and later failures return it instead of their own.
  if (!err_) err_ = std::make_unique<Error>(std::move(e));
  return Fail(*err_);
}

Status ZipWriter::flushBuffer() {
  if (used_ == 0) return Ok();
  auto s = out_.Write(std::string_view(buf_, used_));
  // used_ is reset even when the write fails, so the failed bytes are dropped and the error
  // becomes sticky.
  used_ = 0;
  if (!s) return fail(s.error());
  return Ok();
}

Status ZipWriter::put(std::string_view data) {
  if (err_) return Fail(*err_);
  // offset_ grows by the whole length at once, buffered or not, matching what Offset() reports.
  offset_ += data.size();
  while (!data.empty()) {
    size_t n = std::min(data.size(), kBufferSize - used_);
    std::memcpy(buf_ + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == kBufferSize) {
      if (auto s = flushBuffer(); !s) return s;
    }
  }
  return Ok();
}

Status ZipWriter::finishEntry() {
  if (!entry_) return Ok();
  auto e = entry_->Finish();
  // Destroying the stream frees the deflate state. The Output* handed out by Create is invalid
  // from here on.
  entry_.reset();
  if (!e) return fail(e.error());
  if (auto s = put(dataDescriptor(*e)); !s) return s;
  entries_.push_back(std::move(*e));
  return Ok();
}

Result<Output*> ZipWriter::Create(std::string_view name, int level) {
  if (err_) return Fail(*err_);
  if (closed_) return Fail("zip: writer closed");
  if (auto s = finishEntry(); !s) return Fail(s.error());
  // The name must fit the 16-bit length field. This error, like a deflate init failure, is made
  // sticky through fail, while "writer closed" is not.
  if (name.size() > 0xffff) return Fail(fail(Error("zip: entry name too long")).error());
  ZipEntry e;
  e.name = std::string(name);
  e.method = 8;
  e.flags = kFlagDescriptor | (hasNonAscii(name) ? kFlagUtf8 : 0);
  // Recorded before the header is put, so it is the header's own position.
  e.local_header_offset = offset_;
  if (auto s = put(localHeader(e, false)); !s) return Fail(s.error());
  auto stream = std::make_unique<EntryStream>(*this, std::move(e));
  if (auto s = stream->Init(level < 0 ? level_ : level); !s) return Fail(fail(s.error()).error());
  entry_ = std::move(stream);
  return entry_.get();
}

Status ZipWriter::CopyRaw(const ZipReader& src, const ZipEntry& from) {
  if (err_) return Fail(*err_);
  if (closed_) return Fail("zip: writer closed");
  if (auto s = finishEntry(); !s) return s;
  ZipEntry e = from;
  e.local_header_offset = offset_;
  // Sizes that do not fit the local header travel in a data descriptor.
  if (e.compressed_size >= kMax32 || e.uncompressed_size >= kMax32) e.flags |= kFlagDescriptor;
  // If the source entry already had the descriptor flag, it keeps it. The descriptor is then
  // written fresh from the directory record, because CopyCompressed copies only the compressed
  // bytes.
  bool descriptor = (e.flags & kFlagDescriptor) != 0;
  if (auto s = put(localHeader(e, !descriptor)); !s) return s;
  BufferSink sink([this](std::string_view d) { return put(d); });
  // A copy failure becomes sticky, since the archive now holds a partial entry.
  if (auto s = src.CopyCompressed(from, sink); !s) return fail(s.error());
  if (descriptor) {
    if (auto s = put(dataDescriptor(e)); !s) return s;
  }
  entries_.push_back(std::move(e));
  return Ok();
}

Status ZipWriter::writeCentralDirectory() {
  uint64_t cd_start = offset_;
  std::string r;
  for (const ZipEntry& e : entries_) {
    r.clear();
    bool z64 = needsZip64(e);
    put32(r, 0x02014b50);
    put16(r, z64 ? 45 : 20);
    put16(r, z64 ? 45 : 20);
    put16(r, e.flags);
    put16(r, e.method);
    put16(r, e.mod_time);
    put16(r, e.mod_date);
    put32(r, e.crc32);
    put32(r, z64 ? kMax32 : static_cast<uint32_t>(e.compressed_size));
    put32(r, z64 ? kMax32 : static_cast<uint32_t>(e.uncompressed_size));
    put16(r, static_cast<uint16_t>(e.name.size()));
    // 28 is the extra field's 4-byte header plus three 8-byte values. With z64, all three classic
    // fields are all ones, so all three values are present, in the order the reader takes them.
    put16(r, z64 ? 28 : 0);
    put16(r, 0);  // comment
    put16(r, 0);  // disk
    put16(r, 0);  // internal attributes
    put32(r, 0);  // external attributes
    put32(r, z64 ? kMax32 : static_cast<uint32_t>(e.local_header_offset));
    r += e.name;
    if (z64) {
      put16(r, 0x0001);
      put16(r, 24);
      put64(r, e.uncompressed_size);
      put64(r, e.compressed_size);
      put64(r, e.local_header_offset);
    }
    if (auto s = put(r); !s) return s;
  }
  uint64_t cd_size = offset_ - cd_start;
  uint64_t count = entries_.size();
  r.clear();
  // Also uses >=: 65535 entries would leave 0xffff in the classic count, which
  // ZipReader::readDirectory treats as the ZIP64 marker, so ZIP64 records are added.
  if (count >= 0xffff || cd_size >= kMax32 || cd_start >= kMax32) {
    // rec is the absolute offset of the ZIP64 end record, which the locator written right after it
    // points to.
    uint64_t rec = offset_;
    put32(r, 0x06064b50);
    put64(r, 44);
    put16(r, 45);
    put16(r, 45);
    put32(r, 0);
    put32(r, 0);
    put64(r, count);
    put64(r, count);
    put64(r, cd_size);
    put64(r, cd_start);
    put32(r, 0x07064b50);
    put32(r, 0);
    put64(r, rec);
    put32(r, 1);
  }
  put32(r, 0x06054b50);
  put16(r, 0);
  put16(r, 0);
  // Classic fields are clamped to their all-ones values whenever ZIP64 records come before them.
  put16(r, static_cast<uint16_t>(std::min<uint64_t>(count, 0xffff)));
  put16(r, static_cast<uint16_t>(std::min<uint64_t>(count, 0xffff)));
  put32(r, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  put32(r, static_cast<uint32_t>(std::min<uint64_t>(cd_start, kMax32)));
  put16(r, 0);
  return put(r);
}

Status ZipWriter::Close() {
  // closed_ is set before any work, so a second Close after a failure returns the stored error
  // instead of writing again.
  if (closed_) return err_ ? Fail(*err_) : Ok();
  closed_ = true;
  if (err_) return Fail(*err_);
  if (auto s = finishEntry(); !s) return s;
  if (auto s = writeCentralDirectory(); !s) return s;
  // The buffered tail, end record included, reaches the Output only here.
  return flushBuffer();
}

}  // namespace pelk::common
