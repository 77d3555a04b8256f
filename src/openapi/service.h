// The API descriptions the gateway serves at "/pelk/{datasource}/openapi.json".
//
// Each datasource's document is built once at the start and again after
// every catalogue load of the datasource (reload timer, notification,
// reload endpoint), never per request: a kind with a routine cache is
// rebuilt when that cache is replaced, a kind without one when the reload
// endpoints call Rebuild.  A rebuild whose catalogue reads fail is logged
// and leaves the previous document in place.  Requests read the current
// document without waiting for a rebuild.  Safe to share between threads.
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db/db.h"
#include "http/request.h"
#include "openapi/document.h"

namespace pelk::openapi {

// What a datasource's description says of who may call it.
struct Access {
  Bearer bearer = Bearer::kNone;
  // Set when the datasource lists its tables ("dmlTables"): whether a table,
  // by the name the DML endpoint reaches it under, is listed.  Only listed
  // tables are described.
  std::function<Result<bool>(const Context&, const std::string&)> listed;
};

class Documents : public std::enable_shared_from_this<Documents> {
 public:
  // Builds every datasource's document and watches the routine caches.
  // `access` says, by datasource name, who may call (none: anyone).  The
  // adapters must outlive the returned object's use; its watchers stop
  // acting once it is gone.
  static std::shared_ptr<Documents> New(const std::map<std::string, db::DBPtr>& databases, std::string version,
                                        std::map<std::string, Access> access = {});
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  // Builds the document of datasource `name` again from its catalogue;
  // unknown names are ignored.  Serialised per datasource, so the last
  // rebuild reads the last catalogue.
  void Rebuild(const std::string& name);
  // The current document of `name`, or nullptr when there is none.
  std::shared_ptr<const std::string> Get(const std::string& name) const;
  // What the current document of `name` was built from (its routines and
  // tables, with the adapter's type mapping), or nullptr when there is
  // none.  Other descriptions of the catalogue read it instead of asking
  // the database again.
  std::shared_ptr<const Source> Catalogue(const std::string& name) const;
  // GET /pelk/{name}/openapi.json: the document as application/json.
  void Serve(const std::string& name, http::Request& r, http::ResponseWriter& w) const;

 private:
  struct Entry {
    db::DBPtr db;
    Access access;
    std::mutex build_mu;  // one build at a time per datasource
    mutable std::mutex doc_mu;
    std::shared_ptr<const std::string> doc;
    std::shared_ptr<const Source> source;
  };

  explicit Documents(std::string version) : version_(std::move(version)) {}
  void build(Entry& e);

  std::string version_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace pelk::openapi
