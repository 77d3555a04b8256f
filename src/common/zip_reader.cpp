/*
 * Reads a ZIP archive through a ReaderAt. Open scans the tail for the end record, follows the
 * ZIP64 locator when classic fields hold their all-ones markers, and then parses every central
 * header into a ZipEntry. The other calls work from those entries: DataOffset reads an entry's
 * local header to find where its compressed bytes start. ReadAll inflates or copies those bytes
 * and checks the size and the CRC. CopyCompressed streams the bytes unchanged. Every multi-byte
 * field is little-endian and decoded with le16, le32 or le64.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/zip.h"

namespace pelk::common {

namespace {

constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEocdLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

// Going through unsigned char stops a high byte from being sign-extended. For example, the bytes
// 0x34 0x12 give 0x1234.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t le32(const char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

Error notZip() { return Error("zip: not a valid zip file"); }

// Reads exactly `len` bytes at `off`, or fails.
Status readFull(const ReaderAt& src, char* dst, size_t len, uint64_t off) {
  auto r = src.ReadAt(dst, len, static_cast<int64_t>(off));
  if (!r) return Fail(r.error());
  // Any short read, eof included, is reported as truncation.
  if (r->n != len) return Fail("zip: truncated entry");
  return Ok();
}

}  // namespace

Result<ZipReader> ZipReader::Open(const ReaderAt& src, int64_t size) {
  ZipReader z(src, size);
  if (auto s = z.readDirectory(); !s) return Fail(s.error());
  return z;
}

Status ZipReader::readDirectory() {
  if (size_ < static_cast<int64_t>(kEocdLen)) return Fail(notZip());
  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  size_t tail_len = static_cast<size_t>(std::min<int64_t>(size_, kEocdLen + 65535));
  std::string tail(tail_len, '\0');
  // Starting at size_ - tail_len reads exactly the last tail_len bytes.
  if (auto s = readFull(*src_, tail.data(), tail_len, size_ - tail_len); !s) return s;
  int64_t at = -1;
  // Scans backward from the last possible start, so the candidate nearest the end wins. A
  // candidate counts only if its own comment length fits in the bytes after it. For example, with
  // a 22-byte tail only i 0 is tried, and it needs a comment length of 0.
  for (int64_t i = static_cast<int64_t>(tail_len - kEocdLen); i >= 0; --i) {
    if (le32(&tail[i]) == kEocdSig && i + kEocdLen + le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at < 0) return Fail(notZip());
  const char* e = &tail[at];
  uint64_t count = le16(e + 10);
  uint64_t cd_size = le32(e + 12);
  uint64_t cd_off = le32(e + 16);
  // The record's absolute offset is the tail's start plus its position within the tail.
  uint64_t eocd_pos = static_cast<uint64_t>(size_) - tail_len + at;
  // A classic field at its all-ones value means the real value sits in the ZIP64 end record, found
  // through the 20-byte locator just before this record. When no locator signature is there, the
  // classic values stay.
  if (count == 0xffff || cd_size == 0xffffffff || cd_off == 0xffffffff) {
    char loc[20];
    if (eocd_pos < sizeof loc) return Fail(notZip());
    if (auto s = readFull(*src_, loc, sizeof loc, eocd_pos - sizeof loc); !s) return s;
    if (le32(loc) == kZip64LocatorSig) {
      char rec[56];
      // The locator holds the absolute offset of the ZIP64 record at byte 8. That record holds the
      // count, the directory size and the directory offset at bytes 32, 40 and 48.
      if (auto s = readFull(*src_, rec, sizeof rec, le64(loc + 8)); !s) return s;
      if (le32(rec) != kZip64EocdSig) return Fail(notZip());
      count = le64(rec + 32);
      cd_size = le64(rec + 40);
      cd_off = le64(rec + 48);
    }
  }
  // Written as a subtraction so that cd_off + cd_size cannot overflow. The whole directory must
  // lie inside the source.
  if (cd_off > static_cast<uint64_t>(size_) || cd_size > static_cast<uint64_t>(size_) - cd_off) return Fail(notZip());
  std::string cd(cd_size, '\0');
  if (auto s = readFull(*src_, cd.data(), cd.size(), cd_off); !s) return s;

  // The reserve is capped by how many 46-byte headers the directory can hold, so a forged count
  // cannot force a huge allocation.
  entries_.reserve(std::min<uint64_t>(count, cd_size / kCentralLen));
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Each fixed header, and then its variable parts, is checked to fit before it is read. A short
    // or damaged directory therefore fails with notZip instead of reading past cd.
    if (p + kCentralLen > cd.size() || le32(&cd[p]) != kCentralSig) return Fail(notZip());
    const char* h = &cd[p];
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (p + kCentralLen + name_len + extra_len + comment_len > cd.size()) return Fail(notZip());
    ZipEntry z;
    z.flags = le16(h + 8);
    z.method = le16(h + 10);
    z.mod_time = le16(h + 12);
    z.mod_date = le16(h + 14);
    z.crc32 = le32(h + 16);
    z.compressed_size = le32(h + 20);
    z.uncompressed_size = le32(h + 24);
    z.local_header_offset = le32(h + 42);
    z.name.assign(h + kCentralLen, name_len);
    // ZIP64 extra: only the fields whose classic value is all ones, in order.
    const char* x = h + kCentralLen + name_len;
    const char* xend = x + extra_len;
    // Extra fields are id and length pairs. A field that overruns the extra area stops the scan
    // and keeps whatever was found.
    while (x + 4 <= xend) {
      uint16_t id = le16(x), len = le16(x + 2);
      const char* f = x + 4;
      if (f + len > xend) break;
      if (id == 0x0001) {
        const char* fend = f + len;
        // Only the fields whose classic value was all ones are present, in the order uncompressed,
        // compressed, offset. Each is taken only if 8 bytes remain.
        if (z.uncompressed_size == 0xffffffff && f + 8 <= fend) z.uncompressed_size = le64(f), f += 8;
        if (z.compressed_size == 0xffffffff && f + 8 <= fend) z.compressed_size = le64(f), f += 8;
        if (z.local_header_offset == 0xffffffff && f + 8 <= fend) z.local_header_offset = le64(f);
      }
      x += 4 + len;
    }
    entries_.push_back(std::move(z));
    p += kCentralLen + name_len + extra_len + comment_len;
  }
  return Ok();
}

Result<uint64_t> ZipReader::DataOffset(const ZipEntry& e) const {
  char h[kLocalLen];
  if (auto s = readFull(*src_, h, sizeof h, e.local_header_offset); !s) return Fail(s.error());
  if (le32(h) != kLocalSig) return Fail(notZip());
  // Uses the local header's own name and extra lengths, which may differ from the central copy.
  // For example, offset 100 with name 9 and extra 0 gives 139.
  uint64_t off = e.local_header_offset + kLocalLen + le16(h + 26) + le16(h + 28);
  if (off > static_cast<uint64_t>(size_) || e.compressed_size > static_cast<uint64_t>(size_) - off) {
    return Fail("zip: truncated entry");
  }
  return off;
}

Result<std::string> ZipReader::ReadAll(const ZipEntry& e) const {
  if (e.method != 0 && e.method != 8) return Fail("zip: unsupported compression method");
  auto off = DataOffset(e);
  if (!off) return Fail(off.error());
  std::string out;
  // The declared size is only a hint: a damaged directory must not make us
  // reserve gigabytes.
  out.reserve(std::min<uint64_t>(e.uncompressed_size, 1 << 24));
  char in[65536];
  uint64_t left = e.compressed_size, pos = *off;
  if (e.method == 0) {
    while (left > 0) {
      size_t n = std::min<uint64_t>(left, sizeof in);
      if (auto s = readFull(*src_, in, n, pos); !s) return Fail(s.error());
      out.append(in, n);
      left -= n, pos += n;
    }
  } else {
    z_stream zs{};
    // A negative window size selects raw deflate with no zlib header or trailer, which is how
    // these entries are stored.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail("zip: inflate init failed");
    char chunk[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // New input is read only after zlib has used up the last slice. Once the compressed bytes
      // run out, the loop ends and the missing stream end is reported below.
      if (zs.avail_in == 0) {
        if (left == 0) break;
        size_t n = std::min<uint64_t>(left, sizeof in);
        if (auto s = readFull(*src_, in, n, pos); !s) {
          inflateEnd(&zs);
          return Fail(s.error());
        }
        left -= n, pos += n;
        zs.next_in = reinterpret_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress this round and is not fatal. The next round refills the
      // input or stops.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        inflateEnd(&zs);
        return Fail("zip: corrupt deflate data");
      }
      out.append(chunk, sizeof chunk - zs.avail_out);
      // Inflating stops as soon as output passes the declared size, which bounds memory for data
      // that expands beyond it. That case then fails below, either as an unended stream or as a
      // size mismatch.
      if (out.size() > e.uncompressed_size) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return Fail("zip: truncated entry");
  }
  // Both methods meet here: the exact size, then the CRC over all the output, must match the
  // directory.
  if (out.size() != e.uncompressed_size) return Fail("zip: truncated entry");
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != e.crc32) {
    return Fail("zip: checksum error");
  }
  return out;
}

Status ZipReader::CopyCompressed(const ZipEntry& e, Output& out) const {
  auto off = DataOffset(e);
  if (!off) return Fail(off.error());
  char in[65536];
  uint64_t left = e.compressed_size, pos = *off;
  // Copies in 64 KiB slices without inflating, so no CRC is checked here.
  while (left > 0) {
    size_t n = std::min<uint64_t>(left, sizeof in);
    if (auto s = readFull(*src_, in, n, pos); !s) return s;
    if (auto s = out.Write(std::string_view(in, n)); !s) return s;
    left -= n, pos += n;
  }
  return Ok();
}

}  // namespace pelk::common
