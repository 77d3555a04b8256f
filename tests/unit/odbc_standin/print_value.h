// Values as GoogleTest prints them in failure messages: kind and content.
#pragma once

#include <ostream>

#include "json/json.h"
#include "json/value.h"

namespace pelk {

// Output reads kind(content); a null value prints as null() with nothing inside the parentheses.
inline void PrintTo(const Value& v, std::ostream* os) {
  // Indexed by the numeric kind, so this order must follow the order of Value::Kind's enumerators.
  static constexpr const char* kKinds[] = {"null",  "bool", "int",  "double", "decimal", "string",
                                           "bytes", "time", "list", "map",    "json"};
  *os << kKinds[static_cast<int>(v.kind())] << "(";
  // Bytes, and strings over 200 characters, show only their size, which keeps failure messages
  // short.
  if (v.IsBytes()) {
    *os << v.AsBytes().data.size() << " bytes";
  } else if (v.IsString() && v.AsString().size() > 200) {
    *os << v.AsString().size() << " characters";
  } else if (!v.IsNull()) {
    *os << json::FormatV(v);
  }
  *os << ")";
}

}  // namespace pelk
