// Pieces shared by the routine and table halves of the document builder.
// Not part of the package's contract.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "openapi/document.h"

namespace pelk::openapi::detail {

// {"$ref": target}.
Value Ref(std::string_view target);
// The shared error answers an operation lists beside its own: "400", "404"
// and "500", each a reference to the component answer of that status.
void AddErrorResponses(Map& responses);
// The schema with null added to its type ({} stays {}: any value already
// takes null).
Value Nullable(Value schema);
// The schema of a value a request sends: bytes travel as the text's own
// bytes there, not in base64, so a bytes schema loses its encoding.
Value InputSchema(Value schema);
// A name as one path segment of a path key: everything but unreserved ASCII
// characters percent-encoded, so that neither "/" nor "{" reaches the key.
std::string PathSegment(std::string_view name);
// {"type": "object", "properties": properties, ...} with a "required" list
// when one is given.
Value Object(Map properties, List required = {});

// The "/rpc/{name}" paths of the routines.
void AddRoutinePaths(const Source& src, Map& paths);
// The "/dml/{table}" paths of the tables and views.
void AddTablePaths(const Source& src, Map& paths);

}  // namespace pelk::openapi::detail
