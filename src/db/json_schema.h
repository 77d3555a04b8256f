// Small builders of the JSON Schemas adapters give for their type names
// (DB::JsonSchemaOf).  Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "json/value.h"

namespace pelk::db {

// {"type": type}, with "format": format when one is given.
Value JsonType(std::string_view type, std::string_view format = {});
// {"type": "array", "items": items}.
Value JsonArrayOf(Value items);
// {}: any JSON value.
inline Value AnyJson() { return Value(Map{}); }
// A string holding bytes: base64 in JSON ("format": "byte").
Value JsonBytes();

}  // namespace pelk::db
