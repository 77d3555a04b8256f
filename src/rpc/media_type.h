// A parser for Content-Type and Content-Disposition values: a type (with an
// optional subtype) and parameters that are tokens or quoted strings.
// Pure functions: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "misc/result.h"

namespace pelk::rpc {

struct MediaType {
  std::string type;                          // lower-cased, "text/plain" or "form-data"
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};

// Parses "type/subtype; name=value; name=\"quoted value\"".  A value without
// a subtype is accepted (dispositions such as "form-data").  Trailing
// semicolons are ignored; a repeated parameter or malformed text is an error.
// "name*=utf-8''percent%20encoded" values are decoded into "name".
Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace pelk::rpc
