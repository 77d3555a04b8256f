// The "/rpc/{name}" paths: one per routine name, its overloads as
// alternatives, with every way the binder takes arguments.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "openapi/internal.h"
#include "openapi/schemas.h"

namespace pelk::openapi::detail {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

const std::string* typeOf(const Value& schema) {
  if (!schema.IsMap()) return nullptr;
  auto it = schema.AsMap().find("type");
  return it != schema.AsMap().end() && it->second.IsString() ? &it->second.AsString() : nullptr;
}

class routineDoc {
 public:
  routineDoc(const Source& src, std::vector<const db::Routine*> overloads)
      : src_(src), overloads_(std::move(overloads)) {}

  void AddTo(Map& paths) const {
    const std::string& name = overloads_.front()->Name;
    Map post = operation("post", name);
    post["requestBody"] = requestBody();
    paths["/rpc/" + PathSegment(name)] = Value(Map{{"get", Value(getOperation(name))}, {"post", Value(std::move(post))}});
  }

  // The body schemas of the overloads: one, or several as "oneOf".
  Value alternatives(bool text, bool multipart) const {
    List all;
    for (const db::Routine* r : overloads_) all.push_back(bodyOf(*r, text, multipart, multipart && r->TakesFiles));
    if (all.size() == 1) return all.front();
    return Value(Map{{"oneOf", Value(std::move(all))}});
  }

 private:
  // The schema of the parameter's value in JSON.
  Value jsonSchema(const db::Parameter& p) const { return InputSchema(src_.SchemaOf(p.Type)); }

  // The schema of the parameter's value as text (URL query, form fields):
  // every value arrives as text and the database reads it, so JSON values
  // and arrays are one text each, except a variadic parameter's values where
  // a key may repeat (`repeat`: the URL query and URL-encoded forms).
  Value textSchema(const db::Parameter& p, bool repeat = true) const {
    Value s = jsonSchema(p);
    const std::string* type = typeOf(s);
    if (repeat && p.Variadic && type != nullptr && *type == "array") {
      Value items = s.AsMap()["items"];
      const std::string* it = typeOf(items);
      if (it == nullptr || *it == "array" || *it == "object") items = Value(Map{{"type", Value("string")}});
      return Value(Map{{"type", Value("array")}, {"items", std::move(items)}});
    }
    if (type == nullptr) return Value(Map{{"type", Value("string")}, {"contentMediaType", Value("application/json")}});
    if (*type == "array") {
      return Value(Map{{"type", Value("string")}, {"description", Value("The array as the database reads it from text")}});
    }
    if (*type == "object") return Value(Map{{"type", Value("string")}});
    return s;
  }

  Map operation(const std::string& method, const std::string& name) const {
    return Map{
        {"operationId", Value(fmt::format("rpc_{}_{}", method, name))},
        {"summary", Value(name)},
        {"description", Value(RoutineDescription(overloads_))},
        {"tags", Value(List{Value("routines")})},
        {"responses", Value(responses())},
    };
  }

  // One query parameter per routine parameter.  Overloads take one query
  // parameter instead, an object whose members the query spells out as
  // keys (form style): its alternatives, one per overload, say which sets
  // of keys a call may name.
  Map getOperation(const std::string& name) const {
    Map op = operation("get", name);
    List params;
    if (overloads_.size() > 1) {
      params.push_back(Value(Map{{"name", Value("parameters")},
                                 {"in", Value("query")},
                                 {"style", Value("form")},
                                 {"explode", Value(true)},
                                 {"schema", alternatives(true, false)}}));
    } else {
      for (const db::Parameter& p : overloads_.front()->Params) {
        if (p.Name.empty()) continue;
        Map param{{"name", Value(p.Name)}, {"in", Value("query")}, {"schema", textSchema(p)}};
        if (p.Req) param["required"] = Value(true);
        params.push_back(Value(std::move(param)));
      }
    }
    if (!params.empty()) op["parameters"] = Value(std::move(params));
    return op;
  }

  // The body of one overload: an object with a property per named
  // parameter.  A multipart body passes one value per field.
  Value bodyOf(const db::Routine& r, bool text, bool multipart, bool files) const {
    Map props;
    List required;
    for (const db::Parameter& p : r.Params) {
      if (p.Name.empty()) continue;
      props[p.Name] = text ? textSchema(p, !multipart) : jsonSchema(p);
      if (p.Req) required.push_back(Value(p.Name));
    }
    Value binary = Value(Map{{"type", Value("string")}, {"format", Value("binary")}});
    if (files && props.find("file") == props.end()) {
      props["file"] = Value(Map{{"type", Value("array")}, {"items", binary}});
    }
    Value body = Object(std::move(props), std::move(required));
    Map& m = body.AsMap();
    m["description"] = Value(Signature(r));
    // Unknown keys refuse the overload; file fields of any name are stored.
    m["additionalProperties"] = files ? binary : Value(false);
    return body;
  }

  Value requestBody() const {
    Map content{
        {"application/json", Value(Map{{"schema", alternatives(false, false)}})},
        {"application/x-www-form-urlencoded", Value(Map{{"schema", alternatives(true, false)}})},
        {"multipart/form-data", Value(Map{{"schema", alternatives(true, true)}})},
    };
    // A whole body goes to the first overload whose one parameter takes it.
    for (const db::Routine* r : overloads_) {
      if (r->Params.size() != 1) continue;
      const std::string& type = r->Params.front().Type;
      if (contains(src_.SingleParamTypes, type) && !content.count("text/plain")) {
        content["text/plain"] = Value(Map{{"schema", Value(Map{{"type", Value("string")},
                                                               {"description", Value("The parameter " +
                                                                                     r->Params.front().Name)}})}});
      }
      if (contains(src_.BlobTypes, type) && !content.count("application/octet-stream")) {
        content["application/octet-stream"] =
            Value(Map{{"schema", Value(Map{{"type", Value("string")},
                                           {"format", Value("binary")},
                                           {"description", Value("The parameter " + r->Params.front().Name)}})}});
      }
    }
    return Value(Map{{"content", Value(std::move(content))}});
  }

  // 200 by return kind: a procedure, and a function without a value (void),
  // answers null; a function its value in JSON (null for SQL NULL), or bytes
  // as they are; then the shared errors.
  Map responses() const {
    List json;
    bool bytes = false;
    auto addJson = [&json](Value s) {
      if (std::find(json.begin(), json.end(), s) == json.end()) json.push_back(std::move(s));
    };
    for (const db::Routine* r : overloads_) {
      const std::string ret = r->RetType.value_or("");
      if (r->Type == "PROCEDURE") {
        addJson(Value(Map{{"type", Value("null")}}));
      } else if (contains(src_.BlobTypes, ret)) {
        bytes = true;
      } else if (Value s = src_.SchemaOf(ret); typeOf(s) != nullptr && *typeOf(s) == "null") {
        addJson(std::move(s));
      } else {
        addJson(Nullable(std::move(s)));
      }
    }
    Map content;
    if (!json.empty()) {
      Value schema = json.size() == 1 ? json.front() : Value(Map{{"anyOf", Value(std::move(json))}});
      content["application/json"] = Value(Map{{"schema", std::move(schema)}});
    }
    if (bytes) {
      content["application/octet-stream"] =
          Value(Map{{"schema", Value(Map{{"type", Value("string")}, {"format", Value("binary")}})}});
    }
    Map ok{{"description",
            Value("The routine's result; an empty text or byte result answers an empty body. A routine may set the "
                  "status and headers of the answer itself (Content-Type among them).")}};
    if (!content.empty()) ok["content"] = Value(std::move(content));
    Map out{{"200", Value(std::move(ok))}};
    AddErrorResponses(out);
    return out;
  }

  const Source& src_;
  std::vector<const db::Routine*> overloads_;
};

}  // namespace

void AddRoutinePaths(const Source& src, Map& paths) {
  for (const std::vector<db::RoutinePtr>& named : src.Routines) {
    std::vector<const db::Routine*> overloads = CallableOverloads(named, src.Kind);
    if (!overloads.empty()) routineDoc(src, std::move(overloads)).AddTo(paths);
  }
}

}  // namespace pelk::openapi::detail

namespace pelk::openapi {

bool Callable(const db::Routine& r, const std::string& kind) {
  if (r.Type != "FUNCTION" && r.Type != "PROCEDURE") return false;
  if (r.Type == "FUNCTION" && r.RetType == "VARRAY") return false;
  auto out = [](const db::Parameter& p) { return p.InOut == "OUT"; };
  if (r.Type == "PROCEDURE" && (kind == "oracle" || kind == "firebird") &&
      std::any_of(r.Params.begin(), r.Params.end(), out)) {
    return false;
  }
  return std::none_of(r.Params.begin(), r.Params.end(), [](const db::Parameter& p) { return p.Req && p.Name.empty(); });
}

std::vector<const db::Routine*> CallableOverloads(const std::vector<db::RoutinePtr>& named, const std::string& kind) {
  std::vector<const db::Routine*> out;
  for (const db::RoutinePtr& r : named) {
    if (r && Callable(*r, kind)) out.push_back(r.get());
  }
  return out;
}

std::string Signature(const db::Routine& r) {
  std::string out = r.Name + "(";
  for (size_t i = 0; i < r.Params.size(); ++i) {
    const db::Parameter& p = r.Params[i];
    if (i > 0) out += ", ";
    if (p.Variadic) out += "VARIADIC ";
    out += p.Name.empty() ? p.Type : p.Name + " " + p.Type;
    if (!p.Req) out += " = default";
  }
  out += ")";
  if (r.RetType && !r.RetType->empty()) out += " returns " + *r.RetType;
  return out;
}

std::string RoutineDescription(const std::vector<const db::Routine*>& overloads) {
  std::string description = fmt::format("Calls the routine {}.", Signature(*overloads.front()));
  if (overloads.size() > 1) {
    description = "Calls one overload of the routine, the first that takes the parameters named:";
    for (const db::Routine* r : overloads) description += "\n- " + Signature(*r);
  }
  for (const db::Routine* r : overloads) {
    if (!r->Description.empty()) description += "\n\n" + r->Description;
  }
  return description;
}

Value JsonBodySchema(const Source& src, const std::vector<const db::Routine*>& overloads) {
  return detail::routineDoc(src, overloads).alternatives(false, false);
}

}  // namespace pelk::openapi
