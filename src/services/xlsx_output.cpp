/*
 * Serves a DML select as a downloadable ZIP of XLSX workbooks, written straight into the response
 * while the rows are read; the nested scopes close the row counter, then the workbook writer, then
 * the archive.
 */
#include "services/xlsx_output.h"

#include <fmt/format.h>

#include "exporter/xlsx_writer.h"
#include "logger/logger.h"
#include "services/counted_rows.h"
#include "services/dml_handler.h"
#include "services/handle_error.h"

namespace pelk::services {

void serveXlsx(db::DB& db, const db::Pairs& pairs, const query::BuiltQuery& q, const std::string& table,
               http::Request& r, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"export_{}.zip\"", table));
  // The archive wraps the response writer, and the workbook writer writes into it; the scopes
  // below end them in reverse order.
  exporter::XlsxZipArchive archive(w);
  {
    exporter::XlsxWriter writer(archive.Factory(), table);
    {
      CountedRows counted(writer, metrics::Format::kXLSX);
      // The download headers are already set when the query runs, and a failing select is answered
      // through handleDmlError on the same writer.
      if (auto s = db.SelectQuery(r.ctx, selectStatement(pairs, q, counted)); !s) handleDmlError(s.error(), w);
    }
    // Close errors of kind kCanceled are not logged.
    if (auto s = writer.Close(); !s && !s.error().Is(ErrorKind::kCanceled)) {
      logger::Error("Error closing row writer", {{"error", s.error().Text()}});
    }
  }
  if (auto s = archive.Close(); !s && !s.error().Is(ErrorKind::kCanceled)) {
    logger::Error("error closing zip for xlsx:", {{"error", s.error().Text()}});
  }
}

}  // namespace pelk::services
