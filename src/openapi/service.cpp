/*
 * Keeps one built API description per datasource, together with the catalogue it was built from,
 * and rebuilds it on demand. New creates an Entry for each database, hooks a rebuild onto each
 * routine cache's replacement, then builds every entry once. Rebuild looks the entry up and calls
 * build. build reads the catalogue under the entry's build_mu, renders the text, and swaps the
 * document and its Source in together under doc_mu. Get, Catalogue and Serve take doc_mu only long
 * enough to copy those shared pointers, so readers do not wait for a build.
 */
#include "openapi/service.h"

#include <chrono>

#include "logger/logger.h"
#include "misc/handle_error.h"
#include "openapi/document.h"

namespace pelk::openapi {
namespace {

// How long one rebuild may read the catalogue.
constexpr std::chrono::seconds kBuildTimeout{30};

}  // namespace

std::shared_ptr<Documents> Documents::New(const std::map<std::string, db::DBPtr>& databases, std::string version,
                                          std::map<std::string, Access> access) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // the watchers are registered, because they keep a weak_ptr to it.
  std::shared_ptr<Documents> docs(new Documents(std::move(version)));
  for (const auto& [name, db] : databases) {
    auto e = std::make_unique<Entry>();
    e->db = db;
    // A datasource missing from access keeps the default Access: no bearer and no listed filter,
    // so all of its tables are described.
    if (auto it = access.find(name); it != access.end()) e->access = std::move(it->second);
    docs->entries_.emplace(name, std::move(e));
  }
  // Every entry is inserted before any watcher is registered or any build runs. The map is not
  // modified after this loop, which is why Rebuild, Get and Catalogue look names up without a lock
  // on it.
  for (const auto& [name, e] : docs->entries_) {
    if (db::RoutineCache* cache = e->db->Cache()) {
      // The watcher holds only a weak pointer, so once the Documents object is gone, lock yields
      // null and the cache replacement is ignored.
      cache->OnReplace([weak = std::weak_ptr<Documents>(docs), n = name] {
        if (auto d = weak.lock()) d->Rebuild(n);
      });
    }
    docs->build(*e);
  }
  return docs;
}

void Documents::Rebuild(const std::string& name) {
  auto it = entries_.find(name);
  if (it != entries_.end()) build(*it->second);
}

void Documents::build(Entry& e) {
  std::lock_guard build_lock(e.build_mu);
  db::DB& db = *e.db;
  const Context ctx = Context::Background().WithDeadline(Context::Clock::now() + kBuildTimeout);
  Source src;
  src.Name = db.Name();
  src.Kind = db.Type();
  src.Version = version_;
  if (db::RoutineCache* cache = db.Cache()) src.Routines = cache->GetAll();
  src.Dml = db.DmlEnabled();
  // This is checked before any read. If a later read fails and a document already exists, the
  // build stops and that document stays. With no document yet, the build goes on with what it
  // could read.
  bool have_doc = Get(src.Name) != nullptr;
  if (src.Dml) {
    auto tables = db.GetTables(ctx);
    if (!tables) {
      logger::Error("error read tables for the API description", {{"datasource", src.Name}, {"error", tables.error().Text()}});
      // Without an earlier document the routines are still worth describing.
      if (have_doc) return;
    } else {
      src.Tables = std::move(*tables);
    }
  }
  if (e.access.listed) {
    std::vector<db::TableInfo> listed;
    for (db::TableInfo& t : src.Tables) {
      auto ok = e.access.listed(ctx, t.Name);
      if (!ok) {
        logger::Error("error match tables for the API description",
                      {{"datasource", src.Name}, {"error", ok.error().Text()}});
        // A failed listing check drops the whole rebuild when a document already exists. On a
        // first build, only that table is left out.
        if (have_doc) return;
        continue;
      }
      if (*ok) listed.push_back(std::move(t));
    }
    src.Tables = std::move(listed);
    src.TablePermissions = true;
  }
  src.Auth = e.access.bearer;
  src.BlobTypes = db.GetBlobTypeName();
  src.SingleParamTypes = db.GetSingleParamTypeNames();
  src.ReturnsChangedRows = db.ReturnsChangedRows();
  // The lambda captures the entry's DBPtr by value, so the stored Source can still map column
  // types after build returns.
  src.SchemaOf = [db = e.db](const std::string& type) { return db->JsonSchemaOf(type); };
  auto text = BuildDocumentText(src);
  if (!text) {
    logger::Error("error build the API description", {{"datasource", src.Name}, {"error", text.error().Text()}});
    return;
  }
  // Both results are complete before doc_mu is taken, so readers block only for the two pointer
  // moves and always see a document and a source from the same build.
  auto doc = std::make_shared<const std::string>(std::move(*text));
  auto source = std::make_shared<const Source>(std::move(src));
  std::lock_guard lock(e.doc_mu);
  e.doc = std::move(doc);
  e.source = std::move(source);
}

std::shared_ptr<const std::string> Documents::Get(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  std::lock_guard lock(it->second->doc_mu);
  return it->second->doc;
}

std::shared_ptr<const Source> Documents::Catalogue(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  std::lock_guard lock(it->second->doc_mu);
  return it->second->source;
}

void Documents::Serve(const std::string& name, http::Request&, http::ResponseWriter& w) const {
  auto doc = Get(name);
  if (!doc) {
    misc::handleError(Error("the API description of " + name + " is not built"), w);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*doc);
}

}  // namespace pelk::openapi
