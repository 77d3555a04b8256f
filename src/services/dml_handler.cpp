/*
 * Serves the DML endpoint. HandleDml builds a query from the query string and body, then either
 * streams a SELECT as NDJSON, CSV, XML or XLSX, or runs an INSERT, UPDATE or DELETE. For a change
 * it reports the affected count or streams the returned rows. Streamed rows pass through
 * CountedRows, which is destroyed before the writer is closed.
 */
#include "services/dml_handler.h"

#include <memory>

#include <fmt/format.h>

#include "exporter/csv_writer.h"
#include "exporter/json_writer.h"
#include "exporter/xml_writer.h"
#include "hsync/hsync.h"
#include "logger/logger.h"
#include "misc/errors.h"
#include "query/query.h"
#include "services/counted_rows.h"
#include "services/handle_error.h"
#include "services/xlsx_output.h"

namespace pelk::services {
namespace {

using metrics::Format;

Format outputFormat(const http::Request& r) {
  std::string f = r.headers.Get("X-Format");
  // Only these three spellings match each format; any other or missing value, such as "cSv", gives
  // NDJSON.
  if (f == "csv" || f == "CSV" || f == "Csv") return Format::kCSV;
  if (f == "xml" || f == "XML" || f == "Xml") return Format::kXML;
  if (f == "xlsx" || f == "XLSX" || f == "Xlsx") return Format::kXLSX;
  return Format::kNDJSON;
}

// A writer that cannot finish because its client left is not an error.
void closeWriter(exporter::RowWriter& writer) {
  // Close errors are logged, not answered, and a canceled close is not logged.
  if (auto s = writer.Close(); !s && !s.error().Is(ErrorKind::kCanceled)) {
    logger::Error("Error closing row writer", {{"error", s.error().Text()}});
  }
}

void writeDmlStreamHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Transfer-Encoding", "chunked");
}

void writeDmlResult(int64_t count, const std::string& operation, const http::Request& r, http::ResponseWriter& w) {
  std::string prefer = r.headers.Get("Prefer");
  // Either Prefer value asks for the count body.
  bool wanted = prefer.find("return=representation") != std::string::npos ||
                prefer.find("return=minimal") != std::string::npos;
  int status = operation == "INSERT" ? 201 : operation == "DELETE" ? 204 : 200;
  // With a count body a DELETE answers 200, not 204. A count of 0 sends only the bare status: an
  // INSERT of 0 rows with return=minimal gives 201 without a body.
  if (wanted && count > 0) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(operation == "INSERT" ? 201 : 200);
    (void)w.Write(fmt::format("{{\"affected_rows\":{}}}\n", count));
    return;
  }
  w.WriteHeader(status);
}

void handleSelect(db::DB& db, const db::Pairs& pairs, const query::BuiltQuery& q, const std::string& table,
                  http::Request& r, http::ResponseWriter& w) {
  Format format = outputFormat(r);
  // XLSX bypasses the row writer path, including CountedRows.
  if (format == Format::kXLSX) {
    serveXlsx(db, pairs, q, table, r, w);
    return;
  }
  std::unique_ptr<exporter::RowWriter> writer;
  switch (format) {
    case Format::kCSV:
      w.Header().Set("Content-Type", "text/csv; charset=utf-8");
      w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"export_{}.csv\"", table));
      // The CSV export separates fields with ';'.
      writer = exporter::NewCSVWriterWithDelimiter(w, U';');
      break;
    case Format::kXML:
      w.Header().Set("Content-Type", "application/xml; charset=utf-8");
      w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"export_{}.xml\"", table));
      w.Header().Set("Transfer-Encoding", "chunked");
      writer = exporter::NewXMLWriterWithOptions(w, table, "row", "  ");
      break;
    default:
      w.Header().Set("Content-Type", "application/x-ndjson");
      w.Header().Set("Transfer-Encoding", "chunked");
      writer = exporter::NewJSONWriter(w);
      break;
  }
  {
    // The inner scope makes the counter record its rows before closeWriter runs.
    CountedRows counted(*writer, format);
    // The error can come after rows have been written; handleDmlError then writes to the same
    // response.
    if (auto s = db.SelectQuery(r.ctx, selectStatement(pairs, q, counted)); !s) handleDmlError(s.error(), w);
  }
  closeWriter(*writer);
}

}  // namespace

db::Statement selectStatement(const db::Pairs& pairs, const query::BuiltQuery& q, exporter::RowWriter& writer) {
  // The statement borrows writer and carries an empty return mode, so it must not outlive writer.
  return db::Statement{pairs, q.Table, q.Query, q.Args, q.ParamNames, "", &writer};
}

std::string dmlReturnMode(const http::Request& r) {
  std::string prefer = r.headers.Get("Prefer");
  // "full" is checked first, so a Prefer naming both modes gives "full".
  if (prefer.find("return=full") != std::string::npos) return "full";
  if (prefer.find("return=keys") != std::string::npos) return "keys";
  return "";
}

void HandleDml(db::DB& db, http::Request& r, http::ResponseWriter& w) {
  query::Request qr;
  qr.RawQuery = r.raw_query;
  if (r.headers.Has("Content-Type")) qr.ContentType = r.headers.Get("Content-Type");
  // The body is moved out: r.body is empty afterwards.
  qr.Body = std::move(r.body);
  query::QueryBuilder builder = query::NewQueryBuilderFromRequest(std::move(qr), db.Type());
  std::string table = r.PathParam("table");

  // A failure here is answered before any SQL runs.
  auto pairs = hsync::PrepareRequest(r);
  if (!pairs) {
    handleError(pairs.error(), w);
    return;
  }
  std::string mode = dmlReturnMode(r);
  if (r.raw_query.empty()) {
    logger::Debug(fmt::format("DML {} request to [{}]", r.method, table));
  } else {
    logger::Debug(fmt::format("DML {} request to [{}]", r.method, table), {{"params", r.raw_query}});
  }

  if (r.method == "GET") {
    auto q = builder.BuildAsSelect(table);
    if (!q) {
      handleError(misc::ErrBuildSqlQuery(q.error()), w);
      return;
    }
    handleSelect(db, *pairs, *q, table, r, w);
    return;
  }

  // This placeholder error is replaced in every branch below.
  Result<query::BuiltQuery> q = Fail("unsupported method");
  std::string operation;
  if (r.method == "POST") {
    q = builder.BuildAsInsert(table);
    operation = "INSERT";
  } else if (r.method == "PUT" || r.method == "PATCH") {
    q = builder.BuildAsUpdate(table);
    operation = "UPDATE";
  } else {
    q = builder.BuildAsDelete(table);
    operation = "DELETE";
  }
  if (!q) {
    handleError(misc::ErrBuildSqlQuery(q.error()), w);
    return;
  }

  // The lambda moves from pairs and q, so it can run only once.
  auto run = [&](exporter::RowWriter* writer) -> Result<int64_t> {
    db::Statement st{std::move(*pairs), std::move(q->Table), std::move(q->Query), std::move(q->Args),
                     std::move(q->ParamNames), mode, writer};
    if (operation == "INSERT") return db.InsertQuery(r.ctx, st);
    if (operation == "UPDATE") return db.UpdateQuery(r.ctx, st);
    return db.DeleteQuery(r.ctx, st);
  };

  // With a return mode, the changed rows are streamed as NDJSON under the headers set here.
  if (!mode.empty()) {
    writeDmlStreamHeaders(w);
    auto writer = exporter::NewJSONWriter(w);
    {
      CountedRows counted(*writer, Format::kNDJSON);
      if (auto n = run(&counted); !n) {
        handleDmlError(n.error(), w);
        return;
      }
    }
    closeWriter(*writer);
    return;
  }
  auto n = run(nullptr);
  if (!n) {
    handleDmlError(n.error(), w);
    return;
  }
  writeDmlResult(*n, operation, r, w);
}

}  // namespace pelk::services
