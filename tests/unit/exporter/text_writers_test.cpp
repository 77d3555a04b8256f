/*
 * Tests the CSV, JSON and XML row writers against an output that records every write and flush.
 * Each writer is driven through Init, WriteHeader, WriteRow and Close. The tests check the exact
 * bytes, how rows shorter or longer than the columns are handled, that each row is flushed before
 * the next one is written, and that failed encodings or writes come back as errors.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exporter/csv_writer.h"
#include "exporter/json_writer.h"
#include "exporter/xml_writer.h"

namespace pelk::exporter {
namespace {

// An output that can flush and records what had arrived at every flush, so a
// test sees that each row left before the next one was written.
class FlushingOutput final : public common::Output {
 public:
  // When fail_writes is set every write fails, which lets a test reach a writer's error path at
  // any point.
  Status Write(std::string_view data) override {
    if (fail_writes) return Fail("connection reset");
    buf.append(data);
    ++writes;
    return Ok();
  }
  bool CanFlush() const override { return true; }
  // The buffer length is recorded at each flush. Comparing these lengths with where rows end shows
  // which writes each flush covered.
  Status Flush() override {
    flushed_at.push_back(buf.size());
    return Ok();
  }

  std::string buf;
  int writes = 0;
  bool fail_writes = false;
  std::vector<size_t> flushed_at;
};

const std::string kBom = "\xEF\xBB\xBF";
const TimePoint kMay1 = {1714557600, 0, 0};  // 2024-05-01T10:00:00Z

TEST(CSVWriter, WritesJsonCellsAndFlushesEveryRow) {
  FlushingOutput out;
  auto w = NewCSVWriterWithDelimiter(out, U';');
  EXPECT_EQ(out.buf, kBom) << "the mark goes out on construction";
  ASSERT_TRUE(w->Init({"id", "na;me", "at", "raw"}, {"INT", "TEXT", "TIMESTAMP", "BYTEA"}));
  ASSERT_TRUE(w->WriteHeader());
  EXPECT_TRUE(out.flushed_at.empty());
  ASSERT_TRUE(w->WriteRow({Value(int64_t{1}), Value("Bob"), Value()}));
  // This row has five values for four columns, and the extra true is still written.
  ASSERT_TRUE(w->WriteRow({Value(2.5), Value("a<b&\"c\"\n"), Value(kMay1), Value(Bytes{"hi!"}), Value(true)}));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.buf, kBom +
                         "id;na;me;at;raw\n"
                         "1;\"Bob\";null\n"
                         "2.5;\"a\\u003cb\\u0026\\\"c\\\"\\n\";\"2024-05-01T10:00:00Z\";\"aGkh\";true\n");
  size_t first_row_end = (kBom + "id;na;me;at;raw\n1;\"Bob\";null\n").size();
  // There is one flush at the end of each row and one per Close call, both Closes at full length.
  // WriteHeader does not flush.
  std::vector<size_t> want_flushes = {first_row_end, out.buf.size(), out.buf.size(), out.buf.size()};
  EXPECT_EQ(out.flushed_at, want_flushes);
}

// The § delimiter goes out as its two UTF-8 bytes. With no rows, the output is only the mark and
// the header line.
TEST(CSVWriter, NoRowsAndMultiByteDelimiter) {
  common::StringOutput out;
  auto w = NewCSVWriterWithDelimiter(out, U'\u00a7');  // §, two bytes in UTF-8
  ASSERT_TRUE(w->Init({"a", "b"}, {"", ""}));
  ASSERT_TRUE(w->WriteHeader());
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.str(), kBom + "a\xc2\xa7" "b\n");
}

// NaN cannot be encoded, so the row fails with "unsupported value" after "1," has already been
// written. With writes failing, the next row fails as well.
TEST(CSVWriter, ReportsEncodingAndWriteErrors) {
  FlushingOutput out;
  auto w = NewCSVWriterWithDelimiter(out, U',');
  ASSERT_TRUE(w->Init({"a", "b", "c"}, {}));
  auto s = w->WriteRow({Value(int64_t{1}), Value(std::nan("")), Value(int64_t{3})});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("unsupported value"), std::string::npos) << s.error().Text();
  EXPECT_EQ(out.buf, kBom + "1,");
  out.fail_writes = true;
  EXPECT_FALSE(w->WriteRow({Value(int64_t{1})}));
}

// Each row becomes one JSON object with its members sorted by name and HTML characters left
// unescaped. Missing values are written as null and values beyond the columns are dropped. The
// header writes nothing.
TEST(JSONWriter, SortsMembersKeepsHtmlAndFlushesEveryRow) {
  FlushingOutput out;
  auto w = NewJSONWriter(out);
  ASSERT_TRUE(w->Init({"b", "a", "z\"q", "t"}, {}));
  ASSERT_TRUE(w->WriteHeader());
  EXPECT_EQ(out.buf, "");
  ASSERT_TRUE(w->WriteRow({Value(int64_t{1}), Value(int64_t{2})}));
  ASSERT_TRUE(w->WriteRow({Value("<&>"), Value(), Value(Bytes{"\x01"}), Value(kMay1), Value("dropped")}));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.buf,
            "{\"a\":2,\"b\":1}\n"
            "{\"a\":null,\"b\":\"<&>\",\"t\":\"2024-05-01T10:00:00Z\",\"z\\\"q\":\"AQ==\"}\n");
  // 14 is the length of {"a":2,"b":1} plus its newline. After that comes one flush for the second
  // row and one for Close.
  std::vector<size_t> want_flushes = {14, out.buf.size(), out.buf.size()};
  EXPECT_EQ(out.flushed_at, want_flushes);
}

// With a repeated column name the later value overwrites the earlier one. When a row is too short
// to reach the later column, the earlier value stands.
TEST(JSONWriter, LaterOfTwoEqualColumnsWins) {
  common::StringOutput out;
  auto w = NewJSONWriter(out);
  ASSERT_TRUE(w->Init({"x", "y", "x"}, {}));
  ASSERT_TRUE(w->WriteRow({Value(int64_t{1}), Value(int64_t{2}), Value(int64_t{3})}));
  ASSERT_TRUE(w->WriteRow({Value(int64_t{1}), Value(int64_t{2})}));  // the later x is absent here
  EXPECT_EQ(out.str(), "{\"x\":3,\"y\":2}\n{\"x\":1,\"y\":2}\n");
}

// An infinity fails the row with nothing written, unlike the CSV writer, which had already written
// the cells before the bad one.
TEST(JSONWriter, EncodingErrorWritesNothingOfTheRow) {
  FlushingOutput out;
  auto w = NewJSONWriter(out);
  ASSERT_TRUE(w->Init({"a", "b"}, {}));
  EXPECT_FALSE(w->WriteRow({Value(int64_t{1}), Value(std::numeric_limits<double>::infinity())}));
  EXPECT_EQ(out.buf, "");
  out.fail_writes = true;
  EXPECT_FALSE(w->WriteRow({Value(int64_t{1})}));
}

// The root is indented once, and row tags and field elements twice. A short row writes fewer
// elements, an empty Value writes an empty element, and values past the columns are dropped.
TEST(XMLWriter, IndentedDocument) {
  FlushingOutput out;
  auto w = NewXMLWriterWithOptions(out, "users", "row", "  ");
  ASSERT_TRUE(w->Init({"id", "name", "note"}, {}));
  ASSERT_TRUE(w->WriteHeader());
  size_t header_end = out.buf.size();
  ASSERT_TRUE(w->WriteRow({Value(int64_t{1}), Value("Bob")}));
  ASSERT_TRUE(w->WriteRow({Value(0.1), Value("a&<b"), Value(), Value("beyond the columns")}));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.buf,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "  <users>\n"
            "    <row>\n"
            "    <id>1</id>\n"
            "    <name>Bob</name>\n"
            "    </row>\n"
            "    <row>\n"
            "    <id>0.1</id>\n"
            "    <name>a&amp;&lt;b</name>\n"
            "    <note></note>\n"
            "    </row>\n"
            "  </users>\n");
  // Header, two rows and the one real close each flushed once; the header
  // and each row went out in one write.
  EXPECT_EQ(out.flushed_at.size(), 4u);
  EXPECT_EQ(out.flushed_at[0], header_end);
  // The four writes are the header, each row and the closing root tag. The second Close writes
  // nothing.
  EXPECT_EQ(out.writes, 4);
}

// Empty names fall back to "root" and "row", and an empty indent puts each row on one line. Column
// names are escaped inside the tags.
TEST(XMLWriter, DefaultsWithoutIndentAndEscapedNames) {
  common::StringOutput out;
  auto w = NewXMLWriterWithOptions(out, "", "", "");
  ASSERT_TRUE(w->Init({"a<b", "t"}, {}));
  ASSERT_TRUE(w->WriteRow({Value(1e21), Value(kMay1)}));  // starts the document itself
  ASSERT_TRUE(w->WriteHeader());                          // a second header writes nothing
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
            "<row><a&lt;b>1000000000000000000000</a&lt;b><t>2024-05-01T10:00:00Z</t></row>\n"
            "</root>\n");
}

// Close without a header writes only the closing root tag, using the tab indent. On an output
// whose writes fail, both WriteHeader and Close report failure.
TEST(XMLWriter, CloseWithoutHeaderAndWriteErrors) {
  FlushingOutput out;
  auto w = NewXMLWriterWithOptions(out, "t", "r", "\t");
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(out.buf, "\t</t>\n");

  FlushingOutput broken;
  broken.fail_writes = true;
  auto b = NewXMLWriterWithOptions(broken, "t", "r", "");
  EXPECT_FALSE(b->WriteHeader());
  EXPECT_FALSE(b->Close());
}

}  // namespace
}  // namespace pelk::exporter
