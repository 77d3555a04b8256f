// A datasource that counts its adapter's failures for the metrics.
//
// `MeteredDB` passes every call to the adapter it wraps, unchanged, and
// counts each failed database call (routine call, DML statement, reload)
// under the public code its client sees.  It must forward every method of
// db::DB: one that is not forwarded silently falls back to the interface's
// default.  Safe to share between threads, as the adapter is.
#pragma once

#include <memory>

#include "db/db.h"
#include "metrics/metrics.h"

namespace pelk::services {

class MeteredDB final : public db::DB {
 public:
  // `counters` must outlive this object.
  MeteredDB(db::DBPtr inner, metrics::DatasourceCounters& counters) : inner_(std::move(inner)), counters_(counters) {}

  db::RoutineCache* Cache() override { return inner_->Cache(); }
  Status Close() override { return inner_->Close(); }
  bool DmlEnabled() const override { return inner_->DmlEnabled(); }
  const std::string& Name() const override { return inner_->Name(); }
  std::string Type() const override { return inner_->Type(); }
  bool NeedUpperCase() const override { return inner_->NeedUpperCase(); }
  std::vector<std::string> GetBlobTypeName() const override { return inner_->GetBlobTypeName(); }
  std::vector<std::string> GetSingleParamTypeNames() const override { return inner_->GetSingleParamTypeNames(); }
  Value GetBlobType(std::string bytes) const override { return inner_->GetBlobType(std::move(bytes)); }

  Result<std::vector<db::RoutinePtr>> GetProceduresByName(const std::string& name) const override {
    return inner_->GetProceduresByName(name);
  }
  Status InitCache(const Context& ctx) override { return inner_->InitCache(ctx); }
  Status ReloadCache(const Context& ctx) override;
  Result<db::ExecuteRequestResult> ExecuteRequest(const Context& ctx, const db::Pairs& pairs,
                                                  const db::RpcBody& body) override;
  bool CanExecuteAsync() const override { return inner_->CanExecuteAsync(); }
  void ExecuteRequestAsync(const Context& ctx, db::Pairs pairs, db::RpcBody body,
                           std::shared_ptr<boost::asio::io_context> loop, ExecuteDone done) override;

  Status SelectQuery(const Context& ctx, const db::Statement& st) override;
  Result<int64_t> InsertQuery(const Context& ctx, const db::Statement& st) override;
  Result<int64_t> UpdateQuery(const Context& ctx, const db::Statement& st) override;
  Result<int64_t> DeleteQuery(const Context& ctx, const db::Statement& st) override;

  std::optional<db::PoolStats> GetPoolStats() const override { return inner_->GetPoolStats(); }
  db::CatalogueStats GetCatalogueStats() const override { return inner_->GetCatalogueStats(); }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }

  Result<std::vector<db::TableInfo>> GetTables(const Context& ctx) override { return inner_->GetTables(ctx); }
  Value JsonSchemaOf(const std::string& type) const override { return inner_->JsonSchemaOf(type); }
  bool ReturnsChangedRows() const override { return inner_->ReturnsChangedRows(); }
  Result<std::optional<std::string>> ResolveTable(const Context& ctx, const std::string& name) override {
    return inner_->ResolveTable(ctx, name);
  }

 private:
  // Counts a failed DML statement; the endpoint answers an error without a
  // public code of its own as "PELK052".
  template <typename T>
  T countDml(T result);

  db::DBPtr inner_;
  metrics::DatasourceCounters& counters_;
};

}  // namespace pelk::services
