/*
 * Builds the OpenAPI 3.1 document of one datasource as a JSON value. The routine paths are
 * collected first, then the table paths when the DML endpoint is on, all into one paths map. The
 * shared component schemas and error answers are built next, and addSecurity patches both the
 * paths and the components while they are still separate maps; only then are both moved into the
 * document. The helpers in `detail` are shared with the routine and table halves through
 * internal.h.
 */
#include "openapi/document.h"

#include <fmt/format.h>

#include "json/json.h"
#include "openapi/internal.h"

namespace pelk::openapi {
namespace detail {

Value Ref(std::string_view target) { return Value(Map{{"$ref", Value(target)}}); }

void AddErrorResponses(Map& responses) {
  responses["400"] = Ref("#/components/responses/BadRequest");
  responses["404"] = Ref("#/components/responses/NotFound");
  responses["500"] = Ref("#/components/responses/InternalError");
}

// A string type gains null, e.g. {"type":"integer"} becomes {"type":["integer","null"]}. A list
// gains "null" only if it lacks it. A type of "null" itself, a map without "type" (such as {}) and
// a non-map are returned unchanged.
Value Nullable(Value schema) {
  if (!schema.IsMap()) return schema;
  Map& m = schema.AsMap();
  auto it = m.find("type");
  if (it == m.end()) return schema;
  if (it->second.IsString()) {
    if (it->second.AsString() != "null") it->second = Value(List{it->second, Value("null")});
  } else if (it->second.IsList() && std::find(it->second.AsList().begin(), it->second.AsList().end(),
                                              Value("null")) == it->second.AsList().end()) {
    it->second.AsList().push_back(Value("null"));
  }
  return schema;
}

Value InputSchema(Value schema) {
  if (!schema.IsMap()) return schema;
  Map& m = schema.AsMap();
  // Only format "byte" drops contentEncoding. The recursion follows "items" alone, so an array of
  // bytes loses its encoding too, but object properties are not visited.
  if (auto it = m.find("format"); it != m.end() && it->second == Value("byte")) {
    m.erase(it);
    m.erase("contentEncoding");
  }
  if (auto it = m.find("items"); it != m.end()) it->second = InputSchema(std::move(it->second));
  return schema;
}

std::string PathSegment(std::string_view name) {
  std::string out;
  // Iterating as unsigned char makes bytes at or above 0x80 format as two hex digits. For example
  // "a b/c" becomes "a%20b%2Fc", while '$' passes through unencoded.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '$') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Value Object(Map properties, List required) {
  Map m{{"type", Value("object")}, {"properties", Value(std::move(properties))}};
  // An empty list leaves "required" out entirely rather than writing [].
  if (!required.empty()) m["required"] = Value(std::move(required));
  return Value(std::move(m));
}

}  // namespace detail

namespace {

using detail::Object;
using detail::Ref;

Value errorComponent(const char* description) {
  return Value(Map{{"description", Value(description)},
                   {"content", Value(Map{{"application/json", Value(Map{{"schema", Ref("#/components/schemas/Error")}})}})}});
}

// Declares the bearer scheme and adds the answers of refused callers to
// every operation of `paths`.
void addSecurity(const Source& src, Map& paths, Map& components, Map& doc) {
  // With neither option set, no security scheme or 401/403 component is added and the operations
  // keep only their own answers.
  if (src.Auth == Bearer::kNone && !src.TablePermissions) return;
  // components() always builds a "responses" map, so this reference is never to a value of another
  // kind.
  Map& responses = components["responses"].AsMap();
  if (src.Auth != Bearer::kNone) {
    components["securitySchemes"] = Value(Map{{"bearerAuth", Value(Map{{"type", Value("http")},
                                                                        {"scheme", Value("bearer")},
                                                                        {"bearerFormat", Value("JWT")}})}});
    // An empty scope list is what the bearer scheme takes; the optional case adds {} as a second,
    // alternative requirement.
    List security{Value(Map{{"bearerAuth", Value(List{})}})};
    // An empty requirement lets a caller without a token in.
    if (src.Auth == Bearer::kOptional) security.push_back(Value(Map{}));
    doc["security"] = Value(std::move(security));
    responses["Unauthorized"] = errorComponent("No bearer token where one is required, or an invalid one");
  }
  if (src.TablePermissions) responses["Forbidden"] = errorComponent("The caller's role may not run this operation");
  for (auto& [path, item] : paths) {
    const bool table = path.starts_with("/dml/");
    // Only method entries that are maps with a "responses" member are patched. Any other member of
    // a path item is skipped.
    for (auto& [method, op] : item.AsMap()) {
      if (!op.IsMap()) continue;
      auto it = op.AsMap().find("responses");
      if (it == op.AsMap().end()) continue;
      Map& answers = it->second.AsMap();
      if (src.Auth != Bearer::kNone) answers["401"] = Ref("#/components/responses/Unauthorized");
      // The 403 answer goes only on paths under "/dml/", never on "/rpc/" routines.
      if (table && src.TablePermissions) answers["403"] = Ref("#/components/responses/Forbidden");
    }
  }
}

Value components() {
  auto text = [](const char* description) {
    return Value(Map{{"type", Value("string")}, {"description", Value(description)}});
  };
  // Only "message" is required. The other members depend on the error mode.
  Value error = Object(
      Map{
          {"code", text("The public error code: \"PELK\" and three digits, or the SQLSTATE a routine raised")},
          {"message", text("What failed")},
          {"hint", text("What to check")},
          {"details", text("The cause, shown in the full error mode only")},
      },
      List{Value("message")});
  error.AsMap()["description"] = Value("An error answer; the error mode decides how much of it is shown");
  return Value(Map{
      {"schemas", Value(Map{{"Error", std::move(error)}})},
      {"responses", Value(Map{
                        {"BadRequest", errorComponent("The request was refused")},
                        {"NotFound", errorComponent("No routine or overload takes the request")},
                        {"InternalError", errorComponent("The database or the gateway failed")},
                    })},
  });
}

}  // namespace

Value BuildDocument(const Source& src) {
  Map paths;
  detail::AddRoutinePaths(src, paths);
  if (src.Dml) detail::AddTablePaths(src, paths);
  Map info{
      {"title", Value(fmt::format("pelk: {}", src.Name))},
      {"version", Value(src.Version)},
      {"description",
       Value(fmt::format("The routines{} that the {} datasource \"{}\" publishes through the gateway.",
                         src.Dml ? " and tables" : "", src.Kind, src.Name))},
  };
  Map doc{
      {"openapi", Value("3.1.0")},
      {"info", Value(std::move(info))},
      {"servers", Value(List{Value(Map{{"url", Value("/pelk/" + src.Name)}})})},
  };
  Value parts = components();
  // This must run before the move on the next line, because it edits `paths` in place, and the
  // parts must still be a map here.
  addSecurity(src, paths, parts.AsMap(), doc);
  doc["paths"] = Value(std::move(paths));
  doc["components"] = std::move(parts);
  return Value(std::move(doc));
}

// This fails only when marshalling fails, for example on a NaN inside a schema.
Result<std::string> BuildDocumentText(const Source& src) { return json::Marshal(BuildDocument(src)); }

}  // namespace pelk::openapi
