// A row writer that counts the rows it passes on, for the metrics.
#pragma once

#include "exporter/row_writer.h"
#include "metrics/metrics.h"

namespace pelk::services {

// Passes everything to `inner` and, when destroyed, adds the rows written to
// the rows streamed in `format` (nothing while metrics are off).  Belongs to
// one request, as the writer it wraps.
class CountedRows final : public exporter::RowWriter {
 public:
  CountedRows(exporter::RowWriter& inner, metrics::Format format) : inner_(inner), format_(format) {}
  ~CountedRows() override {
    if (metrics::Metrics* m = metrics::Global(); m != nullptr && rows_ > 0) m->CountRows(format_, rows_);
  }
  CountedRows(const CountedRows&) = delete;
  CountedRows& operator=(const CountedRows&) = delete;

  Status Init(const std::vector<std::string>& columns, const std::vector<std::string>& types) override {
    return inner_.Init(columns, types);
  }
  Status WriteHeader() override { return inner_.WriteHeader(); }
  Status WriteRow(const std::vector<Value>& row) override {
    Status s = inner_.WriteRow(row);
    if (s) ++rows_;
    return s;
  }
  Status Close() override { return inner_.Close(); }

 private:
  exporter::RowWriter& inner_;
  metrics::Format format_;
  uint64_t rows_ = 0;
};

}  // namespace pelk::services
