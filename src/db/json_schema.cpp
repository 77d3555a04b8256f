#include "db/json_schema.h"

namespace pelk::db {

Value JsonType(std::string_view type, std::string_view format) {
  Map m{{"type", Value(type)}};
  if (!format.empty()) m["format"] = Value(format);
  return Value(std::move(m));
}

Value JsonArrayOf(Value items) { return Value(Map{{"type", Value("array")}, {"items", std::move(items)}}); }

Value JsonBytes() {
  return Value(Map{{"type", Value("string")}, {"format", Value("byte")}, {"contentEncoding", Value("base64")}});
}

}  // namespace pelk::db
