/*
 * Builds small JSON Schema objects as Value maps and checks whether a catalogue name works
 * unquoted.
 */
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

bool IsUpperCaseName(std::string_view name) {
  // "USERS" and "A$1" pass. "_X", "1A" and "Users" fail.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) return false;
  }
  return true;
}

}  // namespace pelk::db
