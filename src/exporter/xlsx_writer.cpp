/*
 * Streams normalised rows into one or more workbook packages, each written by its own background
 * thread that takes rows from a queue. WriteHeader, or the first WriteRow without it, opens a part
 * through initNewFile. That builds a fresh template, gets the sink from the factory and starts a
 * thread running Save. WriteRow sends each row, and once a part holds maxRowsPerFile rows it
 * finishes that part and opens the next. finishCurrentFile closes the queue, joins the thread and
 * reads the status the thread left under the part's mutex. XlsxZipArchive supplies a factory that
 * turns each part into a ZIP entry.
 */
#include "exporter/xlsx_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/buffered_reader_at.h"
#include "exporter/normalize.h"

namespace pelk::exporter {

// The state of one open part: its template, the row queue feeding the
// background thread, and the slot where that thread leaves Save's result.
struct XlsxWriter::Part {
  std::unique_ptr<xlsx_api::Template> tmpl;
  std::shared_ptr<xlsx_api::RowChan> rows;
  std::shared_ptr<common::Output> sink;
  std::thread task;
  std::mutex mu;
  std::optional<Status> result;
  bool resultTaken = false;

  // Closing the queue first lets Save reach the end of its rows, so the join does not wait on a
  // thread still expecting rows.
  ~Part() {
    if (task.joinable()) {
      rows->Close();
      task.join();
    }
  }
};

// For example, "unsigned int(10)" is uppercased, cut at '(' and trimmed to "UNSIGNED INT", which
// contains INT, so it gives "num". TIMESTAMP and DATETIME are tested before the TIME prefix, so
// "TIMESTAMP WITH TIME ZONE" gives "datetime", not "time".
std::string DatabaseTypeNameToXlsx(std::string_view typeName) {
  if (typeName.empty()) return "string";
  std::string t(typeName);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (size_t p = t.find('('); p != std::string::npos) t.resize(p);
  size_t b = t.find_first_not_of(" \t\r\n\v\f");
  size_t e = t.find_last_not_of(" \t\r\n\v\f");
  t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  auto starts = [&](std::string_view s) { return t.rfind(s, 0) == 0; };
  if (has("SERIAL")) return "num";
  if (has("INT") && !starts("INTERVAL") && !has("UTF")) return "num";
  if (has("FLOAT") || has("DOUBLE")) return "num";
  if (starts("DECIMAL") || starts("NUMERIC")) return "num";
  if (starts("REAL")) return "num";
  if (has("MONEY")) return "num";
  if (t == "NUMBER" || t == "BIT" || t == "LONG") return "num";
  if (has("TIMESTAMP") || has("DATETIME")) return "datetime";
  if (t == "DATE" || t == "DATE32") return "date";
  if (starts("TIME")) return "time";
  return "string";
}

XlsxWriter::XlsxWriter(WriterFactory factory, std::string base, int64_t maxRows, int level)
    : baseFilename(std::move(base)), maxRowsPerFile(maxRows), writerFactory(std::move(factory)), deflateLevel(level) {}

XlsxWriter::~XlsxWriter() { (void)finishCurrentFile(); }

Status XlsxWriter::Init(const std::vector<std::string>& cols, const std::vector<std::string>& types) {
  columns = cols;
  xlsxColumns.clear();
  for (size_t i = 0; i < cols.size(); ++i) {
    // Columns beyond the type list default to "string".
    std::string kind = i < types.size() ? DatabaseTypeNameToXlsx(types[i]) : "string";
    // Numbers align right, date and time kinds centre, everything else left.
    std::string align = kind == "num" ? "r" : (kind == "date" || kind == "time" || kind == "datetime") ? "c" : "l";
    xlsxColumns.push_back(xlsx_api::Column{cols[i], align, kind, std::nullopt});
  }
  return Ok();
}

Status XlsxWriter::WriteHeader() { return initNewFile(); }

Status XlsxWriter::initNewFile() {
  auto buf = std::make_shared<common::BufferedReaderAt>();
  // The template is created into an in-memory buffer and read back from it, so every part starts
  // from its own copy.
  if (auto s = xlsx_api::CreateTableTemplate(*buf); !s) return Fail(Error::Wrap("create template", s.error()));
  auto size = static_cast<int64_t>(buf->Len());
  auto tmpl = xlsx_api::ReadTemplate({"id", size, buf, true});
  if (!tmpl) return Fail(Error::Wrap("read template", tmpl.error()));
  auto sink = writerFactory(fileIndex, baseFilename);
  if (!sink) return Fail(Error::Wrap(fmt::format("create writer for part {}", fileIndex), sink.error()));

  auto part = std::make_unique<Part>();
  part->tmpl = std::move(*tmpl);
  part->tmpl->deflateLevel = deflateLevel;
  part->rows = std::make_shared<xlsx_api::RowChan>();
  part->sink = std::move(*sink);
  xlsx_api::StreamConfig cfg;
  cfg.SheetIndex = 0;
  cfg.Columns = xlsxColumns;
  cfg.RowChan = part->rows;
  cfg.TableName = fmt::format("DataTable_{}", fileIndex);
  cfg.NumbersInTextColumns = true;
  part->tmpl->PrepareStreamTable(std::move(cfg));

  // The thread holds a raw pointer, which stays valid because a Part is destroyed only after its
  // thread is joined.
  Part* p = part.get();
  part->task = std::thread([p] {
    Status s = p->tmpl->Save(*p->sink);
    if (auto* c = dynamic_cast<ClosableOutput*>(p->sink.get())) {
      Status cs = c->Close();
      // A Save error takes precedence; a Close error is reported only when Save succeeded.
      if (s && !cs) s = cs;
    }
    {
      std::lock_guard l(p->mu);
      p->result = std::move(s);
    }
    // Runs after the status is stored, so a Send waiting on the full queue returns false once the
    // writer has stopped.
    p->rows->ReceiverGone();
  });
  current = std::move(part);
  rowsInCurrentFile = 0;
  return Ok();
}

Status XlsxWriter::WriteRow(const std::vector<Value>& row) {
  if (!current) {
    if (auto s = initNewFile(); !s) return s;
  } else if (rowsInCurrentFile >= maxRowsPerFile) {
    if (auto s = finishCurrentFile(); !s) return s;
    if (auto s = initNewFile(); !s) return s;
  }
  // A fresh list per row: the background thread owns the one it received.
  List values;
  values.reserve(row.size());
  for (const Value& v : row) values.push_back(NormalizeValue(v));
  if (current->rows->Send(values)) {
    ++rowsInCurrentFile;
    return Ok();
  }
  // The package writer stopped before its rows did.
  Part& p = *current;
  // Joining first guarantees the thread has stored its status before it is read.
  if (p.task.joinable()) p.task.join();
  // Marks the error as reported, so the later finishCurrentFile returns Ok instead of repeating
  // it.
  p.resultTaken = true;
  Status r = p.result.value_or(Ok());
  // A writer that stopped with success but took no more rows still fails the row.
  if (r) return Fail("background xlsx writer closed unexpectedly");
  return Fail(Error::Wrap("background xlsx writer failed", r.error()));
}

Status XlsxWriter::finishCurrentFile() {
  if (!current) return Ok();
  // Moving the part out first means a second call, from Close and then the destructor, finds
  // nothing and returns Ok.
  std::unique_ptr<Part> p = std::move(current);
  p->rows->Close();
  if (p->task.joinable()) p->task.join();
  if (p->resultTaken) return Ok();
  Status r = p->result.value_or(Ok());
  if (!r) return Fail(Error::Wrap("save file", r.error()));
  // The index advances only after a successful save, and the next part's file name is built from
  // it.
  ++fileIndex;
  return Ok();
}

Status XlsxWriter::Close() { return finishCurrentFile(); }

XlsxZipArchive::XlsxZipArchive(common::Output& out, int level) : zip_(out, level) {}

namespace {

// Forwards to the current entry of the archive; the entry stream belongs to
// the ZIP writer and is finished when the next entry begins.
class EntrySink final : public common::Output {
 public:
  explicit EntrySink(common::Output* entry) : entry_(entry) {}
  Status Write(std::string_view d) override { return entry_->Write(d); }

 private:
  common::Output* entry_;
};

}  // namespace

WriterFactory XlsxZipArchive::Factory() {
  return [this](int64_t part, const std::string& base) -> Result<std::shared_ptr<common::Output>> {
    // Part 1 is "base.xlsx"; part 2 is "base_part_2.xlsx".
    std::string name = part < 2 ? fmt::format("{}.xlsx", base) : fmt::format("{}_part_{}.xlsx", base, part);
    auto entry = zip_.Create(name);
    if (!entry) return Fail(entry.error());
    // The sink forwards to the entry without owning it.
    return std::make_shared<EntrySink>(*entry);
  };
}

Status XlsxZipArchive::Close() { return zip_.Close(); }

}  // namespace pelk::exporter
