// JSON reading and writing with the service's exact byte rules.
//
// Writing: strings escape '"' and '\\', \n \r \t as such, other bytes below
// 0x20 as \u00xx, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd; with HTML
// escaping (the default) '<', '>' and '&' become \u003c, \u003e, \u0026.
// Doubles take their shortest round-trip text; maps are written sorted; output
// is compact.  Reading keeps numbers exact: integers that fit int64 become
// ints, every other number keeps its literal text as a Decimal.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::json {

struct EncodeOptions {
  bool html_escape = true;
};

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or
// length 0 for an invalid sequence (overlong, surrogate, past U+10FFFF, cut).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, char32_t cp);
// Appends the JSON text of `s` (quoted) to `out`.
void AppendString(std::string& out, std::string_view s, bool html_escape = true);
// Appends the shortest round-trip text of `d`; fails for NaN and infinities.
Status AppendDouble(std::string& out, double d);
// Appends the RFC 3339 text of `t` (up to nine fraction digits, trailing zeros dropped).
void AppendTime(std::string& out, const TimePoint& t);
std::string FormatTime(const TimePoint& t);
// Appends the JSON text of `v`; fails on NaN/infinite doubles, leaving `out`
// partly written.
Status Append(std::string& out, const Value& v, EncodeOptions opts = {});
// The JSON text of `v`, without a trailing line feed.
Result<std::string> Marshal(const Value& v, EncodeOptions opts = {});

// Parses one JSON document (surrounding white space allowed, nothing after it).
// Errors name the offset of the fault.  Nesting deeper than 512 levels is refused.
Result<Value> Parse(std::string_view text);

// Whether `text` is one well-formed JSON document.
bool Valid(std::string_view text);

// Formatting helpers of the message verbs.
// %q: a double-quoted string with backslash escapes.
std::string Quote(std::string_view s);
// %v of a double: shortest digits, exponent form below 1e-4 or from 1e21.
std::string FormatDoubleV(double d);
// %v of a value: ints in decimal, doubles as FormatDoubleV, bools as true/false,
// lists as [a b c], maps as map[k:v ...], strings as they are, null as <nil>.
std::string FormatV(const Value& v);

}  // namespace pelk::json
