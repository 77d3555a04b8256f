// The API description builder on hand-made catalogues, and the document
// service's rebuilds on a datasource whose catalogue reads are scripted.
#include <gtest/gtest.h>

#include "db/json_schema.h"
#include "json/json.h"
#include "openapi/document.h"
#include "openapi/service.h"

namespace pelk::openapi {
namespace {

// Builds a routine with the defaults most cases want, a FUNCTION returning int4; passing
// std::nullopt for ret gives a routine with no return type, as the procedure cases do.
db::RoutinePtr R(std::string name, std::vector<db::Parameter> params, std::optional<std::string> ret = "int4",
                 std::string type = "FUNCTION") {
  auto r = std::make_shared<db::Routine>();
  r->Name = std::move(name);
  r->Type = std::move(type);
  r->RetType = std::move(ret);
  r->Params = std::move(params);
  return r;
}

// req false marks a parameter that has a default, which the overload description shows as "h int4
// = default"; the remaining fields stay 0 and empty.
db::Parameter P(std::string name, std::string type, bool req = true, bool variadic = false) {
  return db::Parameter{std::move(name), std::move(type), 0, req, variadic, ""};
}

// The schemas the builder asks the source for, so the expected JSON below follows from this, e.g.
// int4 gives {"format":"int32","type":"integer"}; unknown names fall back to AnyJson.
Value schemaOf(const std::string& type) {
  if (type == "int4") return db::JsonType("integer", "int32");
  if (type == "int4[]") return db::JsonArrayOf(db::JsonType("integer", "int32"));
  if (type == "text") return db::JsonType("string");
  if (type == "bytea") return db::JsonBytes();
  if (type == "void") return db::JsonType("null");
  return db::AnyJson();
}

// A postgresql source with no routines or tables; its name and version surface as the server URL
// /pelk/ds and as info.version, and its blob and single-parameter types decide which raw bodies a
// routine accepts.
Source source() {
  Source s;
  s.Name = "ds";
  s.Kind = "postgresql";
  s.Version = "1.2.3";
  s.BlobTypes = {"bytea"};
  s.SingleParamTypes = {"text"};
  s.SchemaOf = schemaOf;
  return s;
}

// The member at a path of keys ("paths", "/rpc/f", "get").
const Value& At(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (std::string_view k : keys) {
    EXPECT_TRUE(cur->IsMap()) << "no map before " << k;
    auto it = cur->AsMap().find(k);
    EXPECT_NE(it, cur->AsMap().end()) << "no member " << k << " in " << *json::Marshal(*cur);
    // A missing key returns a function-local static null, whose reference outlives the call; the
    // EXPECT_NE above has already recorded the failure.
    if (it == cur->AsMap().end()) {
      static const Value kNull;
      return kNull;
    }
    cur = &it->second;
  }
  return *cur;
}

// Compact JSON text; the expected strings list members in key order, as Marshal writes them.
std::string J(const Value& v) { return *json::Marshal(v); }

TEST(DocumentTest, TopLevel) {
  // With nothing to describe, paths is an empty object while the fixed parts (version, server,
  // Error schema) are still written.
  Value doc = BuildDocument(source());
  EXPECT_EQ(J(At(doc, {"openapi"})), "\"3.1.0\"");
  EXPECT_EQ(J(At(doc, {"info", "version"})), "\"1.2.3\"");
  EXPECT_EQ(J(At(doc, {"servers"})), R"([{"url":"/pelk/ds"}])");
  EXPECT_EQ(J(At(doc, {"paths"})), "{}");
  EXPECT_EQ(J(At(doc, {"components", "schemas", "Error", "required"})), R"(["message"])");
}

TEST(DocumentTest, RoutinesByKind) {
  Source src = source();
  db::RoutinePtr upload = R("upload", {P("tag", "text", false)}, "int4");
  // R yields a pointer to a const routine, so the flags this case needs are set through a cast
  // before the document is built.
  std::const_pointer_cast<db::Routine>(upload)->TakesFiles = true;
  std::const_pointer_cast<db::Routine>(upload)->Description = "Stores files";
  // Each inner list is one name's overload set: area has two, and the two-parameter one returns
  // text.
  src.Routines = {
      {R("area", {P("r", "int4")}), R("area", {P("w", "int4"), P("h", "int4", false)}, "text")},
      {R("bytes", {}, "bytea")},
      {R("sum", {P("a", "int4"), P("rest", "int4[]", false, true)})},
      {R("ping", {}, "void")},
      {R("proc", {P("note", "text")}, std::nullopt, "PROCEDURE")},
      {R("shout", {P("body", "text")}, "text")},
      {R("blob", {P("data", "bytea")})},
      {upload},
      {R("agg", {}, "int4", "AGGREGATE")},
      {R("unnamed", {P("", "int4")})},
      {R("we/ird{}", {})},
  };
  Value doc = BuildDocument(src);
  const Value& paths = At(doc, {"paths"});
  // An AGGREGATE and a routine with an unnamed parameter get no path; other names are
  // percent-encoded, e.g. "we/ird{}" becomes we%2Fird%7B%7D.
  EXPECT_FALSE(paths.AsMap().count("/rpc/agg"));
  EXPECT_FALSE(paths.AsMap().count("/rpc/unnamed"));
  EXPECT_TRUE(paths.AsMap().count("/rpc/we%2Fird%7B%7D"));

  // Overloads: alternatives in the bodies and in the query, which spells one
  // object's members as keys.
  EXPECT_EQ(J(At(paths, {"/rpc/area", "post", "requestBody", "content", "application/json", "schema"})),
            R"({"oneOf":[{"additionalProperties":false,"description":"area(r int4) returns int4",)"
            R"("properties":{"r":{"format":"int32","type":"integer"}},"required":["r"],"type":"object"},)"
            R"({"additionalProperties":false,"description":"area(w int4, h int4 = default) returns text",)"
            R"("properties":{"h":{"format":"int32","type":"integer"},"w":{"format":"int32","type":"integer"}},)"
            R"("required":["w"],"type":"object"}]})");
  // The GET form takes one parameter whose schema is the same oneOf as the POST body, exploded in
  // form style so each member becomes its own query key.
  const Value& query = At(paths, {"/rpc/area", "get", "parameters"}).AsList().at(0);
  EXPECT_EQ(J(At(query, {"style"})) + J(At(query, {"explode"})) + J(At(query, {"in"})), R"("form"true"query")");
  EXPECT_EQ(At(query, {"schema"}),
            At(paths, {"/rpc/area", "post", "requestBody", "content", "application/json", "schema"}));
  EXPECT_EQ(J(At(paths, {"/rpc/sum", "get", "parameters"}).AsList()[0]),
            R"({"in":"query","name":"a","required":true,"schema":{"format":"int32","type":"integer"}})");
  // With overloads the response is anyOf their return types, each widened with null: int4 gives
  // ["integer","null"], text gives ["string","null"].
  EXPECT_EQ(J(At(paths, {"/rpc/area", "get", "responses", "200", "content", "application/json", "schema"})),
            R"({"anyOf":[{"format":"int32","type":["integer","null"]},{"type":["string","null"]}]})");
  EXPECT_EQ(J(At(paths, {"/rpc/area", "get", "responses", "404"})), R"({"$ref":"#/components/responses/NotFound"})");

  // Results by kind.
  EXPECT_EQ(J(At(paths, {"/rpc/bytes", "get", "responses", "200", "content"})),
            R"({"application/octet-stream":{"schema":{"format":"binary","type":"string"}}})");
  // A void return and a procedure with no return type both answer a JSON null schema, while bytea
  // answers binary octet-stream.
  EXPECT_EQ(J(At(paths, {"/rpc/ping", "get", "responses", "200", "content"})),
            R"({"application/json":{"schema":{"type":"null"}}})");
  EXPECT_EQ(J(At(paths, {"/rpc/proc", "post", "responses", "200", "content", "application/json", "schema"})),
            R"({"type":"null"})");

  // A variadic parameter repeats its key in the query and forms, and takes one text in multipart.
  EXPECT_EQ(J(At(paths, {"/rpc/sum", "get", "parameters"}).AsList()[1]),
            R"({"in":"query","name":"rest","schema":{"items":{"format":"int32","type":"integer"},"type":"array"}})");
  // The variadic rest is an array in urlencoded and JSON bodies but a single string in multipart,
  // while the query lists it as an array parameter.
  const Value& sum_body = At(paths, {"/rpc/sum", "post", "requestBody", "content"});
  EXPECT_EQ(J(At(sum_body, {"application/x-www-form-urlencoded", "schema", "properties", "rest", "type"})),
            R"("array")");
  EXPECT_EQ(J(At(sum_body, {"multipart/form-data", "schema", "properties", "rest", "type"})), R"("string")");
  EXPECT_EQ(J(At(sum_body, {"application/json", "schema", "properties", "rest", "type"})), R"("array")");

  // Raw bodies where one parameter takes them; file fields where the routine reads files.
  const Value& shout = At(paths, {"/rpc/shout", "post", "requestBody", "content"});
  // shout's only parameter is text, a single-parameter type, so the body may be plain text; only
  // blob's bytea parameter allows an octet-stream body.
  EXPECT_TRUE(shout.AsMap().count("text/plain"));
  EXPECT_FALSE(shout.AsMap().count("application/octet-stream"));
  const Value& blob = At(paths, {"/rpc/blob", "post", "requestBody", "content"});
  EXPECT_TRUE(blob.AsMap().count("application/octet-stream"));
  // In a JSON body the bytea parameter is a plain string, with no binary format.
  EXPECT_EQ(J(At(blob, {"application/json", "schema", "properties", "data"})), R"({"type":"string"})");
  // TakesFiles adds a multipart file field holding an array of binary strings, and the routine's
  // Description reaches the operation description; shout, without TakesFiles, has no such field.
  const Value& up = At(paths, {"/rpc/upload", "post"});
  EXPECT_EQ(J(At(up, {"requestBody", "content", "multipart/form-data", "schema", "properties", "file"})),
            R"({"items":{"format":"binary","type":"string"},"type":"array"})");
  EXPECT_FALSE(
      At(paths, {"/rpc/shout", "post", "requestBody", "content", "multipart/form-data", "schema", "properties"})
          .AsMap()
          .count("file"));
  EXPECT_NE(At(up, {"description"}).AsString().find("Stores files"), std::string::npos);
}

// Routines their adapter refuses to run are left out, by kind.
TEST(DocumentTest, RoutinesTheAdapterRefuses) {
  // An optional OUT parameter, which only some adapter kinds accept.
  db::Parameter out = P("r", "int4", false);
  out.InOut = "OUT";
  // Builds the document for one adapter kind and lists its paths in the map's key order.
  auto paths = [&](const std::string& kind) {
    Source src = source();
    src.Kind = kind;
    src.Routines = {{R("with_out", {P("a", "int4"), out}, std::nullopt, "PROCEDURE")},
                    {R("arr", {}, "VARRAY")},
                    {R("plain", {P("a", "int4")})}};
    std::vector<std::string> names;
    for (const auto& [path, item] : At(BuildDocument(src), {"paths"}).AsMap()) names.push_back(path);
    return names;
  };
  // The VARRAY-returning routine is refused by all three kinds; only mssql also keeps the
  // procedure with an OUT parameter.
  EXPECT_EQ(paths("firebird"), (std::vector<std::string>{"/rpc/plain"}));
  EXPECT_EQ(paths("oracle"), (std::vector<std::string>{"/rpc/plain"}));
  EXPECT_EQ(paths("mssql"), (std::vector<std::string>{"/rpc/plain", "/rpc/with_out"}));
}

TEST(DocumentTest, Tables) {
  Source src = source();
  src.Dml = true;
  // Columns are name, type, nullable flag and description; "bad name" is left out, v_items, whose
  // second field is true, gets one operation and items five.
  src.Tables = {
      {"items", false, "Stock", {{"id", "int4", false, ""}, {"note", "text", true, "Free text"},
                                 {"order", "int4", true, ""}, {"data", "bytea", true, ""}}},
      {"v_items", true, "", {{"id", "int4", true, ""}}},
      {"bad name", false, "", {{"id", "int4", false, ""}}},
  };
  Value doc = BuildDocument(src);
  const Value& paths = At(doc, {"paths"});
  EXPECT_FALSE(paths.AsMap().count("/dml/bad%20name"));
  EXPECT_EQ(At(paths, {"/dml/v_items"}).AsMap().size(), 1u);
  EXPECT_EQ(At(paths, {"/dml/items"}).AsMap().size(), 5u);

  const Value& select = At(paths, {"/dml/items", "get"});
  // Nullable columns add null to their type, bytea comes out as base64 text, and a column
  // description is copied into its schema.
  EXPECT_EQ(J(At(select, {"responses", "200", "content", "application/x-ndjson", "schema", "properties"})),
            R"({"data":{"contentEncoding":"base64","format":"byte","type":["string","null"]},)"
            R"("id":{"format":"int32","type":"integer"},"note":{"description":"Free text","type":["string","null"]},)"
            R"("order":{"format":"int32","type":["integer","null"]}})");
  // Expected: paging and shaping keys, then the filterable columns, the and/or combinators and the
  // X-Format header.
  std::vector<std::string> names;
  for (const Value& p : At(select, {"parameters"}).AsList()) names.push_back(At(p, {"name"}).AsString());
  // "order" is the order key, never a filter.
  EXPECT_EQ(names, (std::vector<std::string>{"select", "order", "limit", "offset", "id", "note", "data", "and", "or",
                                             "X-Format"}));
  EXPECT_EQ(At(select, {"responses", "200", "content"}).AsMap().size(), 4u);

  // Requests send bytes as text; an adapter that returns no rows offers two Prefer values.
  const Value& insert = At(paths, {"/dml/items", "post"});
  // In requests, bytes are nullable text with no base64 marking.
  EXPECT_EQ(J(At(insert, {"requestBody", "content", "application/json", "schema", "oneOf"}).AsList()[0].AsMap().at(
                "properties").AsMap().at("data")),
            R"({"type":["string","null"]})");
  // With ReturnsChangedRows unset, writes offer two Prefer values, inserts answer 201 with
  // affected_rows and no 200, and delete answers 204.
  EXPECT_EQ(J(At(insert, {"parameters"}).AsList()[0].AsMap().at("schema")),
            R"({"enum":["return=minimal","return=representation"],"type":"string"})");
  EXPECT_EQ(J(At(insert, {"responses", "201", "content", "application/json", "schema", "required"})),
            R"(["affected_rows"])");
  EXPECT_FALSE(At(insert, {"responses"}).AsMap().count("200"));
  EXPECT_TRUE(At(paths, {"/dml/items", "delete", "responses"}).AsMap().count("204"));

  // Once the adapter returns changed rows, inserts gain a 200 with NDJSON rows and patch answers
  // in two content types.
  src.ReturnsChangedRows = true;
  doc = BuildDocument(src);
  EXPECT_TRUE(At(doc, {"paths", "/dml/items", "post", "responses", "200", "content"}).AsMap().count(
      "application/x-ndjson"));
  EXPECT_EQ(At(doc, {"paths", "/dml/items", "patch", "responses", "200", "content"}).AsMap().size(), 2u);
}

TEST(DocumentTest, BearerSchemeAndRefusals) {
  Source src = source();
  src.Routines = {{R("f", {})}};
  src.Dml = true;
  src.Tables = {{"items", false, "", {{"id", "int4", false, ""}}}};
  // Each row pairs a bearer mode and the table-permission flag with the expected top-level
  // security and whether 401 and 403 responses appear.
  struct Case {
    Bearer auth;
    bool permissions;
    std::string security;  // "" when absent
    bool unauthorized, forbidden;
  } cases[] = {
      {Bearer::kNone, false, "", false, false},
      {Bearer::kRequired, false, R"([{"bearerAuth":[]}])", true, false},
      {Bearer::kOptional, true, R"([{"bearerAuth":[]},{}])", true, true},
      {Bearer::kNone, true, "", false, true},
  };
  // 401 follows only the bearer mode, on routines and tables alike; 403 follows only
  // TablePermissions and appears on table operations, never on the routine.
  for (const auto& c : cases) {
    src.Auth = c.auth;
    src.TablePermissions = c.permissions;
    Value doc = BuildDocument(src);
    const Map& top = doc.AsMap();
    EXPECT_EQ(top.count("security") ? J(top.at("security")) : "", c.security);
    EXPECT_EQ(At(doc, {"components"}).AsMap().count("securitySchemes"), c.auth == Bearer::kNone ? 0u : 1u);
    if (c.auth != Bearer::kNone) {
      EXPECT_EQ(J(At(doc, {"components", "securitySchemes", "bearerAuth"})),
                R"({"bearerFormat":"JWT","scheme":"bearer","type":"http"})");
    }
    EXPECT_EQ(At(doc, {"paths", "/rpc/f", "get", "responses"}).AsMap().count("401"), c.unauthorized ? 1u : 0u);
    EXPECT_EQ(At(doc, {"paths", "/dml/items", "get", "responses"}).AsMap().count("401"), c.unauthorized ? 1u : 0u);
    EXPECT_EQ(At(doc, {"paths", "/dml/items", "delete", "responses"}).AsMap().count("403"), c.forbidden ? 1u : 0u);
    EXPECT_EQ(At(doc, {"paths", "/rpc/f", "get", "responses"}).AsMap().count("403"), 0u);
  }
}

// A datasource whose routine cache and table reads the test drives.
class scriptedDB final : public db::DB {
 public:
  // with_cache false hands the service no routine cache, leaving only the table read.
  db::RoutineCache* Cache() override { return with_cache ? &cache : nullptr; }
  Status Close() override { return Ok(); }
  bool DmlEnabled() const override { return true; }
  const std::string& Name() const override { return name_; }
  std::string Type() const override { return "postgresql"; }
  bool NeedUpperCase() const override { return false; }
  std::vector<std::string> GetBlobTypeName() const override { return {"bytea"}; }
  std::vector<std::string> GetSingleParamTypeNames() const override { return {"text"}; }
  // The query and execute operations only fail with "-".
  Result<std::vector<db::RoutinePtr>> GetProceduresByName(const std::string&) const override { return Fail("-"); }
  Status InitCache(const Context&) override { return Ok(); }
  Status ReloadCache(const Context&) override { return Ok(); }
  Result<db::ExecuteRequestResult> ExecuteRequest(const Context&, const db::Pairs&, const db::RpcBody&) override {
    return Fail("-");
  }
  Status SelectQuery(const Context&, const db::Statement&) override { return Fail("-"); }
  Result<int64_t> InsertQuery(const Context&, const db::Statement&) override { return Fail("-"); }
  Result<int64_t> UpdateQuery(const Context&, const db::Statement&) override { return Fail("-"); }
  Result<int64_t> DeleteQuery(const Context&, const db::Statement&) override { return Fail("-"); }
  // Counts each read, so a test can tell when the service rebuilt, and returns the scripted
  // result, which may be an error.
  Result<std::vector<db::TableInfo>> GetTables(const Context&) override {
    ++reads;
    return tables;
  }

  bool with_cache = true;
  db::RoutineCache cache;
  Result<std::vector<db::TableInfo>> tables = std::vector<db::TableInfo>{};
  int reads = 0;

 private:
  std::string name_ = "ds";
};

// A substring search of the serialized document; a missing document counts as not having the path.
bool Has(const std::shared_ptr<const std::string>& doc, std::string_view path) {
  return doc && doc->find(path) != std::string::npos;
}

TEST(DocumentsTest, RebuiltWhenTheCatalogueIsReplacedAndKeptWhenItsReadFails) {
  auto db = std::make_shared<scriptedDB>();
  db->tables = std::vector<db::TableInfo>{{"t1", false, "", {{"id", "int4", false, ""}}}};
  // Creating the service reads the tables once and each cache replacement reads again, so the
  // count runs 1, 2, then 3 for the failed read and 4 for the explicit Rebuild.
  auto docs = Documents::New({{"ds", db}}, "v");
  EXPECT_EQ(db->reads, 1);
  EXPECT_TRUE(Has(docs->Get("ds"), "/dml/t1"));
  EXPECT_EQ(docs->Get("other"), nullptr);

  db->cache.ReplaceAll({{"f", {R("f", {})}}});
  EXPECT_EQ(db->reads, 2);
  EXPECT_TRUE(Has(docs->Get("ds"), "/rpc/f"));

  // The table read fails: the routines replaced meanwhile wait for a good read.
  db->tables = Fail("catalogue gone");
  // A failed table read keeps the last good document, so f stays and g is absent until a read
  // succeeds.
  db->cache.ReplaceAll({{"g", {R("g", {})}}});
  EXPECT_TRUE(Has(docs->Get("ds"), "/rpc/f"));
  EXPECT_FALSE(Has(docs->Get("ds"), "/rpc/g"));

  db->tables = std::vector<db::TableInfo>{};
  // The explicit rebuild both adds g and drops t1, since the table list is now empty.
  docs->Rebuild("ds");
  EXPECT_TRUE(Has(docs->Get("ds"), "/rpc/g"));
  EXPECT_FALSE(Has(docs->Get("ds"), "/dml/t1"));

  // Once the service is gone, a replacement no longer reaches it.
  std::weak_ptr<Documents> weak = docs;
  docs.reset();
  EXPECT_TRUE(weak.expired());
  // reads staying at 4 shows this replacement triggered no rebuild.
  db->cache.ReplaceAll({});
  EXPECT_EQ(db->reads, 4);
}

TEST(DocumentsTest, OnlyListedTablesAreDescribed) {
  auto db = std::make_shared<scriptedDB>();
  db->tables = std::vector<db::TableInfo>{{"open", false, "", {{"id", "int4", false, ""}}},
                                          {"secret", false, "", {{"id", "int4", false, ""}}}};
  Access access;
  access.bearer = Bearer::kRequired;
  // The listed callback decides per table what the document describes; the required bearer mode
  // puts bearerAuth into it.
  access.listed = [](const Context&, const std::string& table) -> Result<bool> { return table == "open"; };
  auto docs = Documents::New({{"ds", db}}, "v", {{"ds", access}});
  EXPECT_TRUE(Has(docs->Get("ds"), "/dml/open"));
  EXPECT_FALSE(Has(docs->Get("ds"), "/dml/secret"));
  EXPECT_TRUE(Has(docs->Get("ds"), "bearerAuth"));
}

TEST(DocumentsTest, AFirstFailedReadStillDescribesTheRoutines) {
  auto db = std::make_shared<scriptedDB>();
  // No cache and a failing table read still yield a document, with empty paths.
  db->with_cache = false;
  db->tables = Fail("no rights");
  auto docs = Documents::New({{"ds", db}}, "v");
  ASSERT_NE(docs->Get("ds"), nullptr);
  EXPECT_TRUE(Has(docs->Get("ds"), R"("paths":{})"));
}

}  // namespace
}  // namespace pelk::openapi
