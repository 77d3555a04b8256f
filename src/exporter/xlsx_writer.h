// The row writer for spreadsheet downloads.
//
// Rows stream into one or more workbooks ("parts") of at most a fixed number
// of data rows each.  Each part is a fresh package made from the XLSX
// engine's built-in table template, written by a background thread that
// takes rows from a queue of capacity 1, so the request's thread runs at the
// pace of the package writer and no part is ever held as rows.  Where a
// part's bytes go is decided by the caller's WriterFactory; XlsxZipArchive
// makes every part an entry of one ZIP archive on an output.
//
// Not safe to share between threads (the background threads are internal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/zip.h"
#include "exporter/row_writer.h"
#include "misc/result.h"
#include "xlsx_api/template.h"

namespace pelk::exporter {

// A sink that wants to know when its part is complete.
class ClosableOutput : public common::Output {
 public:
  virtual Status Close() = 0;
};

// Makes the sink of part `part` (counting from 1) for the base file name.
// The sink must stay valid until the part is finished; if it is a
// ClosableOutput it is closed after the package is written.
using WriterFactory =
    std::function<Result<std::shared_ptr<common::Output>>(int64_t part, const std::string& baseFilename)>;

// The column kind ("num", "datetime", "date", "time" or "string") of a
// database type name.
std::string DatabaseTypeNameToXlsx(std::string_view typeName);

class XlsxWriter final : public RowWriter {
 public:
  static constexpr int64_t kDefaultRowsPerFile = 1000000;
  // zlib's level 2 for the parts of a workbook: about as small as level 1
  // followed by a second deflate of the whole workbook, at half the cost
  // (bench/xlsx measures both).
  static constexpr int kWorkbookLevel = 2;

  XlsxWriter(WriterFactory factory, std::string baseFilename, int64_t maxRowsPerFile = kDefaultRowsPerFile,
             int deflateLevel = kWorkbookLevel);
  // Finishes an open part, ignoring its error (call Close to see it).
  ~XlsxWriter() override;
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;

  Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) override;
  // Opens part 1, so that a result without rows still gives a header-only part.
  Status WriteHeader() override;
  // Normalises the values and hands the row to the open part, finishing it
  // and opening the next one when it is full.
  Status WriteRow(const std::vector<Value>& row) override;
  // Finishes the open part, if any; a second Close does nothing.
  Status Close() override;

  // Column records made by Init (for inspection).
  const std::vector<xlsx_api::Column>& Columns() const { return xlsxColumns; }

 private:
  struct Part;
  Status initNewFile();
  Status finishCurrentFile();

  std::string baseFilename;
  std::vector<std::string> columns;
  std::vector<xlsx_api::Column> xlsxColumns;
  int64_t maxRowsPerFile;
  int64_t rowsInCurrentFile = 0;
  int64_t fileIndex = 1;
  WriterFactory writerFactory;
  int deflateLevel;
  std::unique_ptr<Part> current;  // the open part, or null
};

// One ZIP archive of workbook parts on an output: part 1 is "<base>.xlsx",
// part n "<base>_part_<n>.xlsx".  Parts are entries deflated at the archive's
// level.  The archive must outlive the writers that use its factory.
class XlsxZipArchive {
 public:
  // Workbooks are deflated inside already: deflating them again costs more
  // time than any other step of an export and gains little, so by default
  // the entries keep the deflate method with the bytes in stored blocks
  // (zlib's level 0).
  static constexpr int kArchiveLevel = 0;

  explicit XlsxZipArchive(common::Output& out, int level = kArchiveLevel);
  WriterFactory Factory();
  // Writes the central directory; a second Close does nothing.
  Status Close();

 private:
  common::ZipWriter zip_;
};

}  // namespace pelk::exporter
