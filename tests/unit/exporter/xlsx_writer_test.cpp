#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/io.h"
#include "exporter/xlsx_writer.h"
#include "json/json.h"

namespace pelk::exporter {
namespace {

// Where the checker script lives: beside this file.
std::string checker() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/xlsx_check.py";
}

// Writes `zip` to a temporary file and returns what openpyxl reads from it.
Value openWithOpenpyxl(const std::string& zip, bool countOnly = false) {
  std::string path = testing::TempDir() + "xlsx_export_test_" + std::to_string(getpid()) + ".zip";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  }
  std::string cmd = "/usr/bin/python3 " + checker() + " " + path + (countOnly ? " --count" : "") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0) << out;
  auto v = json::Parse(out);
  EXPECT_TRUE(v) << out;
  return v ? *v : Value();
}

// A factory that records its calls and keeps each part's bytes.
struct Recorder {
  std::vector<std::pair<int64_t, std::string>> calls;
  std::vector<std::shared_ptr<common::StringOutput>> parts;
  int64_t failAt = 0;
  WriterFactory Factory() {
    return [this](int64_t part, const std::string& base) -> Result<std::shared_ptr<common::Output>> {
      calls.emplace_back(part, base);
      if (part == failAt) return Fail("boom");
      parts.push_back(std::make_shared<common::StringOutput>());
      return parts.back();
    };
  }
};

Status writeRows(XlsxWriter& w, int rows) {
  for (int i = 1; i <= rows; ++i) {
    if (auto s = w.WriteRow({int64_t{i}, "r" + std::to_string(i)}); !s) return s;
  }
  return Ok();
}

TEST(XlsxWriter, ColumnKinds) {
  struct {
    const char* type;
    const char* kind;
  } cases[] = {
      {"", "string"},          {"numeric(10, 2)", "num"}, {"BIGINT", "num"},       {"UINT64", "num"},
      {"BINARY_DOUBLE", "num"}, {"MONEY", "num"},         {"serial", "num"},       {"real", "num"},
      {"NUMBER", "num"},       {"bit", "num"},            {"LONG", "num"},         {"float8", "num"},
      {"datetime2", "datetime"}, {"TIMESTAMP WITH TIME ZONE", "datetime"},        {"date", "date"},
      {"Date32", "date"},      {"TIME WITH TIME ZONE", "time"}, {"VARCHAR(20)", "string"},
      {"INTERVAL", "string"},  {"BOOL", "string"},        {"JSON", "string"},      {"UUID", "string"},
      {"LONGTEXT", "string"},  {" int ", "num"},          {"UTF8INT", "string"},   {"point", "num"},
  };
  for (auto& c : cases) EXPECT_EQ(DatabaseTypeNameToXlsx(c.type), c.kind) << c.type;

  Recorder r;
  XlsxWriter w(r.Factory(), "t");
  ASSERT_TRUE(w.Init({"a", "b", "c", "d", "e"}, {"numeric(10, 2)", "datetime2", "text", "time"}));
  struct {
    const char* kind;
    const char* align;
  } want[] = {{"num", "r"}, {"datetime", "c"}, {"string", "l"}, {"time", "c"}, {"string", "l"}};
  ASSERT_EQ(w.Columns().size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(*w.Columns()[i].Type, want[i].kind) << i;
    EXPECT_EQ(*w.Columns()[i].Align, want[i].align) << i;
    EXPECT_FALSE(w.Columns()[i].Width);
  }
}

TEST(XlsxWriter, PartsSplitAtTheLimit) {
  struct Case {
    int rows;
    std::vector<int64_t> rowsPerPart;  // data rows, header excluded
  } cases[] = {{5, {2, 2, 1}}, {2, {2}}, {0, {0}}};
  for (auto& c : cases) {
    Recorder r;
    XlsxWriter w(r.Factory(), "base", 2);
    ASSERT_TRUE(w.Init({"id", "name"}, {"int4", "text"}));
    ASSERT_TRUE(w.WriteHeader());
    ASSERT_TRUE(writeRows(w, c.rows));
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(w.Close());  // the endpoint's second Close is harmless
    ASSERT_EQ(r.parts.size(), c.rowsPerPart.size()) << c.rows;
    for (size_t i = 0; i < r.calls.size(); ++i) {
      EXPECT_EQ(r.calls[i].first, static_cast<int64_t>(i + 1));
      EXPECT_EQ(r.calls[i].second, "base");
    }
    // Every part is a workbook of its own: wrap them in one archive for the reader.
    common::StringOutput zip;
    XlsxZipArchive archive(zip);
    auto f = archive.Factory();
    for (size_t i = 0; i < r.parts.size(); ++i) ASSERT_TRUE((*f(i + 1, "base"))->Write(r.parts[i]->str()));
    ASSERT_TRUE(archive.Close());
    Value seen = openWithOpenpyxl(zip.str());
    ASSERT_TRUE(seen.IsList());
    int64_t next = 1;
    for (size_t i = 0; i < c.rowsPerPart.size(); ++i) {
      const List& rows = seen.AsList()[i].AsMap().at("rows").AsList();
      ASSERT_EQ(static_cast<int64_t>(rows.size()), c.rowsPerPart[i] + 1) << c.rows << " part " << i;
      EXPECT_EQ(rows[0].AsList()[0].AsMap().at("v"), Value("id"));
      for (size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k].AsList()[0].AsMap().at("v"), Value(next++));
    }
  }
}

TEST(XlsxWriter, ErrorsReachTheCaller) {
  Recorder r;
  r.failAt = 2;
  XlsxWriter w(r.Factory(), "t", 2);
  ASSERT_TRUE(w.Init({"id", "name"}, {"int4", "text"}));
  ASSERT_TRUE(w.WriteHeader());
  ASSERT_TRUE(writeRows(w, 2));
  Status s = w.WriteRow({int64_t{3}, "x"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "create writer for part 2: boom");
  EXPECT_TRUE(w.Close());  // the failed opening left no part open

  // A sink that fails: the background writer stops and the producer is told.
  class Broken final : public common::Output {
    Status Write(std::string_view) override { return Fail("client went away"); }
  };
  XlsxWriter b([](int64_t, const std::string&) -> Result<std::shared_ptr<common::Output>> {
    return std::make_shared<Broken>();
  }, "t");
  ASSERT_TRUE(b.Init({"id"}, {"int4"}));
  ASSERT_TRUE(b.WriteHeader());
  Status last = Ok();
  for (int i = 0; i < 200000 && last; ++i) last = b.WriteRow({int64_t{i}});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "background xlsx writer failed: client went away");
  EXPECT_TRUE(b.Close());  // the result was taken already: nothing more to report
}

TEST(XlsxWriter, WorkbookContentInOpenpyxl) {
  common::StringOutput zip;
  XlsxZipArchive archive(zip);
  {
    XlsxWriter w(archive.Factory(), "orders");
    ASSERT_TRUE(w.Init({"id", "price", "note", "day", "at", "clock", "free", "flag"},
                       {"BIGINT", "float8", "text", "date", "timestamptz", "time", "", "bool"}));
    ASSERT_TRUE(w.WriteHeader());
    TimePoint day{1714521600, 0, 0};        // 2024-05-01T00:00:00Z
    TimePoint at{1714559400, 0, 3 * 3600};  // 2024-05-01T10:30:00Z written at +03:00
    ASSERT_TRUE(w.WriteRow({int64_t{1}, 2.5, std::string("line1\nline2 \x01 <&>"), day, at, 0.5, int64_t{7}, true}));
    ASSERT_TRUE(w.WriteRow({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "text", false}));
    ASSERT_TRUE(w.Close());
  }
  ASSERT_TRUE(archive.Close());
  Value seen = openWithOpenpyxl(zip.str());
  ASSERT_EQ(seen.AsList().size(), 1u);
  const Map& book = seen.AsList()[0].AsMap();
  EXPECT_EQ(book.at("name"), Value("orders.xlsx"));
  EXPECT_EQ(book.at("sheets"), Value(List{"New Sheet"}));
  EXPECT_EQ(book.at("tables"), Value(Map{{"Table1", "A1:H1048576"}}));
  const List& rows = book.at("rows").AsList();
  ASSERT_EQ(rows.size(), 3u);
  auto cell = [&](size_t r, size_t c) { return rows[r].AsList()[c].AsMap(); };
  List header;
  for (const Value& c : rows[0].AsList()) header.push_back(c.AsMap().at("v"));
  EXPECT_EQ(header, (List{"id", "price", "note", "day", "at", "clock", "free", "flag"}));
  struct Want {
    size_t col;
    Value v;
    const char* type;
    const char* format;
  } want[] = {
      {0, int64_t{1}, "n", "0.00"},
      {1, Decimal{"2.5"}, "n", "0.00"},  // the JSON reader keeps non-integers exact
      {2, "line1\nline2 \xEF\xBF\xBD <&>", "s", "General"},
      {3, "2024-05-01T00:00:00", "d", "[$-419]dd/mm/yyyy"},
      {4, "2024-05-01T10:30:00", "d", "[$-419]dd/mm/yyyy\\ hh:mm"},
      {5, "12:00:00", "d", "[$-419]hh:mm:ss"},
      {6, int64_t{7}, "n", "General"},  // a number in a column without a type stays a number
      {7, "true", "s", "General"},
  };
  for (auto& w : want) {
    EXPECT_EQ(cell(1, w.col).at("v"), w.v) << w.col;
    EXPECT_EQ(cell(1, w.col).at("t"), Value(w.type)) << w.col;
    EXPECT_EQ(cell(1, w.col).at("f"), Value(w.format)) << w.col;
  }
  EXPECT_TRUE(cell(2, 0).at("v").IsNull());
  EXPECT_TRUE(cell(2, 3).at("v").IsNull());
  EXPECT_EQ(cell(2, 6).at("v"), Value("text"));
}

}  // namespace
}  // namespace pelk::exporter
