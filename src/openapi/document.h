// The OpenAPI 3.1 description of one datasource's API, built from what the
// datasource has loaded: its routines (the RPC endpoint) and, when its DML
// endpoint is on, its tables and views.  Types come from the adapter's own
// mapping to JSON Schema.
//
// BuildDocument is a pure function of its `Source`; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "json/value.h"
#include "misc/result.h"

namespace pelk::openapi {

// How the callers of a datasource prove who they are.
enum class Bearer { kNone, kOptional, kRequired };

struct Source {
  std::string Name;     // the datasource's name: the base path is "/pelk/" + Name
  std::string Kind;     // the adapter's Type()
  std::string Version;  // the gateway's version
  // Every routine name's overloads, in catalogue order.
  std::vector<std::vector<db::RoutinePtr>> Routines;
  bool Dml = false;  // the DML endpoint is on: the tables are described
  std::vector<db::TableInfo> Tables;
  std::vector<std::string> BlobTypes;         // DB::GetBlobTypeName
  std::vector<std::string> SingleParamTypes;  // DB::GetSingleParamTypeNames
  bool ReturnsChangedRows = false;            // DB::ReturnsChangedRows
  Bearer Auth = Bearer::kNone;  // a bearer token is declared, optional or required
  bool TablePermissions = false;  // table operations may be refused (403) by the caller's role
  // DB::JsonSchemaOf: the JSON Schema of a value of a type name.
  std::function<Value(const std::string&)> SchemaOf;
};

// The document as a JSON value.  Routines that can never be called (another
// routine type, a required parameter without a name) and tables or columns
// the DML endpoint cannot name are left out.  With `Auth`, the bearer scheme
// is declared (for every operation, or beside anonymous access when it is
// optional) and every operation lists the 401 answer; with
// `TablePermissions` the table operations list the 403 answer.
Value BuildDocument(const Source& src);

// The document's JSON text; fails only if a schema holds a value JSON
// cannot carry (a NaN).
Result<std::string> BuildDocumentText(const Source& src);

}  // namespace pelk::openapi
