/*
 * Tests BufferedReaderAt's offset reads and the ZipWriter/ZipReader pair through in-memory outputs
 * and readers. Archives are written, then read back by ZipReader::Open and ReadAll to check names,
 * methods, sizes and contents. Small Output fakes record each write's size or fail on demand, and
 * SparseReaderAt presents an archive placed past 4 GiB without allocating it. The Zip64 case also
 * writes a sparse file and has Python's zipfile check it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/buffered_reader_at.h"
#include "common/zip.h"

namespace pelk::common {
namespace {

// Reads a little-endian 16-bit value: the bytes 08 00 give 0x0008.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Records the size of every write it receives.
class RecordingOutput final : public Output {
 public:
  // Keeps each write's size so a test can check how the writer splits its output.
  Status Write(std::string_view d) override {
    sizes.push_back(d.size());
    data.append(d);
    return Ok();
  }
  std::vector<size_t> sizes;
  std::string data;
};

// Fails every write after the first `ok` ones.
class FailingOutput final : public Output {
 public:
  explicit FailingOutput(int ok) : ok_(ok) {}
  Status Write(std::string_view) override {
    // Post-decrement: FailingOutput(0) fails the very first write, and FailingOutput(2) lets two
    // through.
    if (ok_-- > 0) return Ok();
    return Fail("disk full");
  }

 private:
  int ok_;
};

// `gap` bytes of zeros followed by `tail`: an archive placed past 4 GiB
// without spending the memory.
class SparseReaderAt final : public ReaderAt {
 public:
  SparseReaderAt(uint64_t gap, const std::string& tail) : gap_(gap), tail_(tail) {}
  // Offsets below gap_ read as zeros and later ones come from tail_. A short read sets eof, and an
  // offset at or past the end gives 0 bytes with eof.
  Result<ReadAtResult> ReadAt(char* dst, size_t len, int64_t off) const override {
    size_t n = 0;
    for (; n < len && static_cast<uint64_t>(off) + n < gap_ + tail_.size(); ++n) {
      uint64_t p = static_cast<uint64_t>(off) + n;
      dst[n] = p < gap_ ? 0 : tail_[p - gap_];
    }
    return ReadAtResult{n, n < len};
  }
  int64_t Size() const { return static_cast<int64_t>(gap_ + tail_.size()); }

 private:
  uint64_t gap_;
  // Only a reference is kept, so the string must outlive the reader.
  const std::string& tail_;
};

// About 20 000 similar rows: large enough to span many 4096-byte blocks and repetitive enough to
// compress below a fifth of its size.
std::string bigText() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "<row r=\"" + std::to_string(i) + "\"><c><v>1.5</v></c></row>";
  return s;
}

// Offsets count from the read position. After two bytes are read, offset 0 is '2' and 8 bytes
// remain, so offset 5 with length 4 yields "789" with eof.
TEST(BufferedReaderAt, ReadAtCases) {
  BufferedReaderAt b;
  ASSERT_TRUE(b.Write("0123456789"));
  char c[4];
  ASSERT_EQ(b.Read(c, 2), 2u);  // read position now at "2"
  struct Case {
    int64_t off;
    size_t len;
    size_t n;
    bool eof;
    std::string got;
  } cases[] = {
      {0, 4, 4, false, "2345"},
      {5, 4, 3, true, "789"},
      {8, 4, 0, true, ""},  // offset equal to the unread length
      {20, 4, 0, true, ""},
  };
  for (const auto& k : cases) {
    auto r = b.ReadAt(c, k.len, k.off);
    ASSERT_TRUE(r) << k.off;
    EXPECT_EQ(r->n, k.n) << k.off;
    EXPECT_EQ(r->eof, k.eof) << k.off;
    EXPECT_EQ(std::string(c, r->n), k.got) << k.off;
  }
  auto neg = b.ReadAt(c, 1, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "negative offset");
  // 10 written minus 2 read.
  EXPECT_EQ(b.Len(), 8u);  // ReadAt never moves the read position
}

TEST(Zip, RoundTripWithDescriptorsAndZeroDates) {
  StringOutput out;
  ZipWriter w(out);
  std::string big = bigText();
  std::vector<std::pair<std::string, std::string>> files = {{"a.xml", "<a/>"}, {"empty", ""}, {"dir/big.xml", big}};
  for (auto& [name, body] : files) {
    auto s = w.Create(name);
    ASSERT_TRUE(s);
    // Write in pieces to exercise streaming.
    for (size_t i = 0; i < body.size(); i += 7777) ASSERT_TRUE((*s)->Write(std::string_view(body).substr(i, 7777)));
  }
  ASSERT_TRUE(w.Close());
  // A second Close returns success again.
  ASSERT_TRUE(w.Close());  // harmless

  const std::string& z = out.str();
  // Offset 6 of a local header is the general-purpose flag. Bit 0x0008 means the CRC and sizes
  // come in a data descriptor after the data.
  EXPECT_EQ(le16(z, 6), 0x0008);  // first local header: sizes follow the data
  EXPECT_EQ(le16(z, 10) | le16(z, 12), 0);  // zero time and date

  StringReaderAt src(z);
  auto r = ZipReader::Open(src, static_cast<int64_t>(z.size()));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Entries().size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const ZipEntry& e = r->Entries()[i];
    EXPECT_EQ(e.name, files[i].first);
    // Method 8 is deflate, expected even for the empty and the tiny entry.
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.mod_time, 0);
    EXPECT_EQ(e.mod_date, 0);
    auto body = r->ReadAll(e);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, files[i].second);
  }
  EXPECT_LT(r->Entries()[2].compressed_size, big.size() / 5);
}

// Every write but the last is exactly 4096 bytes, and the last is at most that.
TEST(Zip, OutputGoesOutInBlocksOf4096) {
  RecordingOutput out;
  ZipWriter w(out);
  auto s = w.Create("x");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(bigText()));
  ASSERT_TRUE(w.Close());
  ASSERT_GT(out.sizes.size(), 2u);
  for (size_t i = 0; i + 1 < out.sizes.size(); ++i) EXPECT_EQ(out.sizes[i], 4096u) << i;
  EXPECT_LE(out.sizes.back(), 4096u);
}

TEST(Zip, CopyRawKeepsCompressedBytes) {
  StringOutput first;
  {
    // Level 9 here, against the default level of the second writer, so a re-deflate would change
    // the compressed size.
    ZipWriter w(first, 9);
    ASSERT_TRUE((*w.Create("keep.xml"))->Write(bigText()));
    ASSERT_TRUE(w.Close());
  }
  StringReaderAt src(first.str());
  auto r1 = ZipReader::Open(src, static_cast<int64_t>(first.str().size()));
  ASSERT_TRUE(r1);
  StringOutput second;
  ZipWriter w(second);
  ASSERT_TRUE((*w.Create("new.txt"))->Write("hello"));
  ASSERT_TRUE(w.CopyRaw(*r1, r1->Entries()[0]));
  ASSERT_TRUE(w.Close());

  StringReaderAt src2(second.str());
  auto r2 = ZipReader::Open(src2, static_cast<int64_t>(second.str().size()));
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->Entries().size(), 2u);
  const ZipEntry& a = r1->Entries()[0];
  const ZipEntry& b = r2->Entries()[1];
  EXPECT_EQ(b.crc32, a.crc32);
  EXPECT_EQ(b.compressed_size, a.compressed_size);  // level 9 bytes, not re-deflated at level 1
  EXPECT_EQ(*r2->ReadAll(b), bigText());
  EXPECT_EQ(*r2->ReadAll(r2->Entries()[0]), "hello");
}

TEST(Zip, Zip64OffsetsPastFourGiB) {
  // 5 GiB = 5368709120 bytes, past what a 32-bit offset field holds. The writer is told its output
  // starts at this offset.
  const uint64_t gap = 5ull << 30;
  StringOutput out;
  ZipWriter w(out, ZipWriter::kDefaultLevel, gap);
  ASSERT_TRUE((*w.Create("a.xlsx"))->Write("first"));
  ASSERT_TRUE((*w.Create("a_part_2.xlsx"))->Write("second"));
  ASSERT_TRUE(w.Close());

  // The reader sees the archive at the same offset the writer was told about.
  SparseReaderAt src(gap, out.str());
  auto r = ZipReader::Open(src, src.Size());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Entries().size(), 2u);
  EXPECT_EQ(r->Entries()[0].local_header_offset, gap);
  EXPECT_EQ(*r->ReadAll(r->Entries()[1]), "second");

  // A real reader agrees: Python's zipfile on a sparse file with the archive at 5 GiB.
  std::string path = testing::TempDir() + "zip64_sparse_" + std::to_string(getpid()) + ".zip";
  {
    std::ofstream f(path, std::ios::binary);
    // Seeking past the end before writing leaves a gap that filesystems with sparse files need not
    // allocate.
    f.seekp(static_cast<std::streamoff>(gap));
    f.write(out.str().data(), static_cast<std::streamsize>(out.str().size()));
  }
  // The script exits with an error unless every CRC checks, the second entry reads back, and the
  // first entry's header offset is the gap.
  std::string cmd = "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                    "assert z.testzip() is None; assert z.read('a_part_2.xlsx')==b'second'; "
                    "assert [i.header_offset for i in z.infolist()][0]==" +
                    std::to_string(gap) + "\" " + path;
  // Zero only when /usr/bin/python3 runs and all three asserts pass.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove(path.c_str());
}

// Empty input and 100 bytes with no end record are both refused with the same message.
TEST(Zip, ReaderErrors) {
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"", "zip: not a valid zip file"},
      {std::string(100, 'x'), "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    StringReaderAt src(c.data);
    auto r = ZipReader::Open(src, static_cast<int64_t>(c.data.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // A flipped byte in the compressed data is caught by the CRC or inflate.
  StringOutput out;
  ZipWriter w(out, 0);
  ASSERT_TRUE((*w.Create("s"))->Write(std::string(100, 'q')));
  ASSERT_TRUE(w.Close());
  std::string z = out.str();
  // Open still succeeds because the central directory is untouched. Only reading the entry's data
  // must fail.
  z[40] ^= 0x55;
  StringReaderAt src(z);
  auto r = ZipReader::Open(src, static_cast<int64_t>(z.size()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ReadAll(r->Entries()[0]));
}

// The first write to the output fails. After that, Create and Close fail too: the writer stays
// broken.
TEST(Zip, WriteErrorBreaksTheWriter) {
  FailingOutput out(0);
  ZipWriter w(out);
  auto s = w.Create("x");
  ASSERT_TRUE(s);
  std::string body = bigText();
  Status st = (*s)->Write(body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_FALSE(w.Create("y"));
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace pelk::common
