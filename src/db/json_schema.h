// Small helpers of what the adapters give for the API descriptions: the
// JSON Schemas of their type names (DB::JsonSchemaOf) and the names their
// table catalogues list (DB::GetTables).  Pure functions; safe from any thread.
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

// Whether a catalogue name is reached by the same name written unquoted in
// SQL on an engine that folds unquoted names to upper case (Oracle,
// Firebird): upper-case letters, digits, "_" and "$", a letter first.  The
// DML endpoint writes names unquoted, so other names cannot be reached.
bool IsUpperCaseName(std::string_view name);

}  // namespace pelk::db
