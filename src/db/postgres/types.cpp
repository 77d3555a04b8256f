// Values in and out of PostgreSQL.

#include "db/postgres/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "db/json_schema.h"
#include "json/json.h"

namespace pelk::db::pg {

namespace {

// Built-in type OIDs that decoding and encoding branch on; each one is also a key of types(),
// under the same name.
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
  kJson = 114, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
  kTimestamptz = 1184, kNumeric = 1700, kJsonb = 3802, kBox = 603,
};

// One catalogue entry: a nonzero elem marks an array type and is the OID that each of its elements
// is decoded with.
struct TypeInfo {
  const char* name;
  Oid elem;  // element type of an array type, 0 otherwise
};

// Built on the first call as a function-local static, initialized once even when first calls run
// concurrently, and never changed afterwards. An OID not listed here gets "UNKNOWN" from TypeName
// and, having no elem, is decoded as plain text.
const std::unordered_map<Oid, TypeInfo>& types() {
  static const std::unordered_map<Oid, TypeInfo> m = {
      {16, {"bool", 0}}, {17, {"bytea", 0}}, {18, {"char", 0}}, {19, {"name", 0}}, {20, {"int8", 0}},
      {21, {"int2", 0}}, {23, {"int4", 0}}, {24, {"regproc", 0}}, {25, {"text", 0}}, {26, {"oid", 0}},
      {27, {"tid", 0}}, {28, {"xid", 0}}, {29, {"cid", 0}}, {114, {"json", 0}}, {142, {"xml", 0}},
      {600, {"point", 0}}, {601, {"lseg", 0}}, {602, {"path", 0}}, {603, {"box", 0}}, {604, {"polygon", 0}},
      {628, {"line", 0}}, {650, {"cidr", 0}}, {700, {"float4", 0}}, {701, {"float8", 0}}, {705, {"unknown", 0}},
      {718, {"circle", 0}}, {774, {"macaddr8", 0}}, {790, {"money", 0}}, {829, {"macaddr", 0}}, {869, {"inet", 0}},
      {1033, {"aclitem", 0}}, {1042, {"bpchar", 0}}, {1043, {"varchar", 0}}, {1082, {"date", 0}},
      {1083, {"time", 0}}, {1114, {"timestamp", 0}}, {1184, {"timestamptz", 0}}, {1186, {"interval", 0}},
      {1266, {"timetz", 0}}, {1560, {"bit", 0}}, {1562, {"varbit", 0}}, {1700, {"numeric", 0}},
      {2205, {"regclass", 0}}, {2249, {"record", 0}}, {2278, {"void", 0}}, {2950, {"uuid", 0}},
      {3614, {"tsvector", 0}}, {3615, {"tsquery", 0}}, {3802, {"jsonb", 0}}, {3904, {"int4range", 0}},
      {3906, {"numrange", 0}}, {3908, {"tsrange", 0}}, {3910, {"tstzrange", 0}}, {3912, {"daterange", 0}},
      {3926, {"int8range", 0}}, {4072, {"jsonpath", 0}}, {4089, {"regnamespace", 0}},
      {1000, {"_bool", 16}}, {1001, {"_bytea", 17}}, {1002, {"_char", 18}}, {1003, {"_name", 19}},
      {1005, {"_int2", 21}}, {1007, {"_int4", 23}}, {1009, {"_text", 25}}, {1014, {"_bpchar", 1042}},
      {1015, {"_varchar", 1043}}, {1016, {"_int8", 20}}, {1017, {"_point", 600}}, {1020, {"_box", 603}},
      {1021, {"_float4", 700}}, {1022, {"_float8", 701}}, {1028, {"_oid", 26}}, {199, {"_json", 114}},
      {143, {"_xml", 142}}, {651, {"_cidr", 650}}, {791, {"_money", 790}}, {1040, {"_macaddr", 829}},
      {1041, {"_inet", 869}}, {1115, {"_timestamp", 1114}}, {1182, {"_date", 1082}}, {1183, {"_time", 1083}},
      {1185, {"_timestamptz", 1184}}, {1187, {"_interval", 1186}}, {1231, {"_numeric", 1700}},
      {1270, {"_timetz", 1266}}, {1561, {"_bit", 1560}}, {1563, {"_varbit", 1562}}, {2287, {"_record", 2249}},
      {2951, {"_uuid", 2950}}, {3807, {"_jsonb", 3802}}, {3643, {"_tsvector", 3614}}, {4073, {"_jsonpath", 4072}},
      {3905, {"_int4range", 3904}}, {3907, {"_numrange", 3906}}, {3909, {"_tsrange", 3908}},
      {3911, {"_tstzrange", 3910}}, {3913, {"_daterange", 3912}}, {3927, {"_int8range", 3926}},
  };
  return m;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // count in the year before.
  y -= m <= 2;
  // era is the 400-year cycle of 146097 days, floored so that negative years land in the cycle
  // before.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // doy is the day within the March-based year; (153*mp+2)/5 gives the days before month mp, for
  // example 306 for January (mp 10).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the epoch's own day count in this scheme, so the epoch gives: y 1969, era 4, yoe
  // 369, doy 306, doe 135080, 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos into out. It returns false when the text is too short or
// any of them is not a digit, and out then holds a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD[ HH:MM:SS[.f...]][+HH[:MM[:SS]]]" in the ISO output style.
// Years beyond 9999, BC dates and infinities are not time points here.
bool parseTimestamp(std::string_view s, bool date_only, bool with_zone, TimePoint& out) {
  // Fills out with UTC seconds since the epoch, nanoseconds and the written offset in seconds. A
  // timestamp without zone is counted as if written in UTC, with offset 0. The whole text must be
  // used, so anything left over fails and DecodeText keeps the text.
  int y, mo, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return false;
  }
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400;
  size_t i = 10;
  int32_t nanos = 0, offset = 0;
  if (!date_only) {
    int h, mi, se;
    if (s.size() < 19 || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se)) {
      return false;
    }
    secs += h * 3600 + mi * 60 + se;
    i = 19;
    // Fraction digits fill nanoseconds from the tenths down: ".25" gives 200000000 + 50000000.
    // After nine digits scale is 0, so any further digits are read and dropped.
    if (i < s.size() && s[i] == '.') {
      ++i;
      int32_t scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
    // The offset is +HH, +HH:MM or +HH:MM:SS. It is taken off secs so they are UTC, and is kept as
    // written: "+05:30" gives offset 19800 and secs 19800 lower.
    if (with_zone) {
      if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
      int sign = s[i] == '-' ? -1 : 1;
      int oh, om = 0, os = 0;
      if (!digits(s, i + 1, 2, oh)) return false;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, om)) return false;
        i += 3;
      }
      if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, os)) return false;
        i += 3;
      }
      offset = sign * (oh * 3600 + om * 60 + os);
      secs -= offset;
    }
  }
  if (i != s.size()) return false;
  out = TimePoint{secs, nanos, offset};
  return true;
}

// numeric keeps its exact text as a Decimal, except its three special values, which only a double
// can hold. float4 and float8 go through strtod. The integer types must parse as a whole int64;
// otherwise the text itself comes back rather than a cut-off number.
Value decodeNumber(Oid oid, std::string_view text) {
  if (oid == kNumeric) {
    if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
      return Value(std::strtod(std::string(text).c_str(), nullptr));
    }
    return Value(Decimal{std::string(text)});
  }
  if (oid == kFloat4 || oid == kFloat8) return Value(std::strtod(std::string(text).c_str(), nullptr));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return Value(std::string(text));
  return Value(n);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Handles hex output ("\x" followed by two hex digits per byte) or, without that prefix, the
// escape format. A non-hex digit in hex output returns the whole text as a string instead of
// bytes.
Value decodeBytea(std::string_view text) {
  std::string out;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    out.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      int hi = hexVal(text[i]), lo = hexVal(text[i + 1]);
      if (hi < 0 || lo < 0) return Value(std::string(text));
      out += static_cast<char>(hi * 16 + lo);
    }
    return Value(Bytes{std::move(out)});
  }
  // The old escape format: backslash + three octal digits, or a doubled backslash.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size()) {
      // Three octal digits make one byte: "\101" gives (1<<6)|(0<<3)|1 = 65.
      out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return Value(Bytes{std::move(out)});
}

// Parses an array literal ("{1,2,NULL,\"a b\"}", nested for more dimensions).
class arrayParser {
 public:
  // Box values contain commas, so box arrays separate their elements with ';'; every other element
  // type uses ','.
  arrayParser(std::string_view s, Oid elem) : s_(s), elem_(elem), delim_(elem == kBox ? ';' : ',') {}

  // The explicit-bounds prefix is skipped up to '='. The literal must then be a single list that
  // uses the text to its end; trailing characters fail the parse, and DecodeText falls back to the
  // text.
  bool Parse(Value& out) {
    if (!s_.empty() && s_[0] == '[') {  // explicit bounds: "[0:1]={...}"
      size_t eq = s_.find('=');
      if (eq == std::string_view::npos) return false;
      i_ = eq + 1;
    }
    if (!list(out)) return false;
    return i_ == s_.size();
  }

 private:
  // Reads one brace level and recurses for each nested '{'. Because i_ is shared, each call
  // resumes where the previous one stopped. With text elements, {a,"b,c",NULL} gives ["a", "b,c",
  // null].
  bool list(Value& out) {
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    ++i_;
    List items;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out = Value(std::move(items));
      return true;
    }
    while (i_ < s_.size()) {
      Value item;
      if (s_[i_] == '{') {
        if (!list(item)) return false;
      } else if (s_[i_] == '"') {
        // Inside quotes a backslash takes the next character literally. Quoted text is decoded by
        // element type even when it reads NULL, so a quoted "NULL" stays text.
        ++i_;
        std::string text;
        while (i_ < s_.size() && s_[i_] != '"') {
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
          text += s_[i_++];
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        item = DecodeText(elem_, text);
      } else {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] != delim_ && s_[i_] != '}') ++i_;
        std::string_view text = s_.substr(start, i_ - start);
        // Only the bare spellings NULL and null become null; the first-letter test just skips the
        // string compares for other text.
        if (text.size() == 4 && (text[0] == 'N' || text[0] == 'n') && (text == "NULL" || text == "null")) {
          item = Value();
        } else {
          item = DecodeText(elem_, text);
        }
      }
      items.push_back(std::move(item));
      if (i_ < s_.size() && s_[i_] == delim_) {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        out = Value(std::move(items));
        return true;
      }
      // Anything other than a delimiter or '}' after an element fails the whole parse.
      return false;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  Oid elem_;
  char delim_;
};

// Strings are always quoted, with their quotes and backslashes escaped, so commas, braces and the
// text NULL come through intact. Nested lists recurse into a nested literal.
void appendArrayElement(std::string& out, const Value& v) {
  auto quoted = [&out](std::string_view s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  };
  switch (v.kind()) {
    case Value::Kind::kNull: out += "NULL"; break;
    case Value::Kind::kList: out += ArrayLiteral(v.AsList()); break;
    case Value::Kind::kString: quoted(v.AsString()); break;
    // Bytes become bytea hex text inside quotes, and the quoting doubles its backslash.
    case Value::Kind::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex = "\\x";
      for (unsigned char c : v.AsBytes().data) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      quoted(hex);
      break;
    }
    // Other kinds take the text AddParam gives an untyped parameter, quoted and copied into out
    // before tmp goes away; the int 1 becomes "1".
    default: {
      Params tmp;
      AddParam(tmp, v, 0);
      quoted(std::string_view(tmp.Values()[0], static_cast<size_t>(tmp.Lengths()[0])));
    }
  }
}

// JSON without HTML escaping, so <, > and & reach the server as written. When marshalling fails,
// the text of FormatV is sent instead.
std::string jsonText(const Value& v) {
  auto text = json::Marshal(v, json::EncodeOptions{.html_escape = false});
  return text ? *text : json::FormatV(v);
}

}  // namespace

// Scalar types are handled first. After that, a listed array type is parsed element by element; a
// literal that fails to parse, like every unlisted type, comes back as its text.
Value DecodeText(Oid oid, std::string_view text) {
  switch (oid) {
    // Any text other than "t" or "true" decodes as false.
    case kBool: return Value(text == "t" || text == "true");
    case kInt2: case kInt4: case kInt8: case kOid: case kFloat4: case kFloat8: case kNumeric:
      return decodeNumber(oid, text);
    case kBytea: return decodeBytea(text);
    case kJson: case kJsonb: {
      // JSON that fails to parse comes back as its text.
      auto v = json::Parse(text);
      return v ? std::move(*v) : Value(std::string(text));
    }
    case kDate: case kTimestamp: case kTimestamptz: {
      TimePoint t;
      if (parseTimestamp(text, oid == kDate, oid == kTimestamptz, t)) return Value(t);
      return Value(std::string(text));
    }
    default: break;
  }
  auto it = types().find(oid);
  if (it != types().end() && it->second.elem != 0) {
    Value out;
    if (arrayParser(text, it->second.elem).Parse(out)) return out;
  }
  return Value(std::string(text));
}

// NULL is checked first because libpq gives a null cell an empty value, which would otherwise
// decode as an empty string.
Value DecodeCell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  return DecodeText(PQftype(res, col),
                    std::string_view(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col))));
}

// These are the catalogue's own type names; array types carry a leading underscore.
std::string TypeName(Oid oid) {
  auto it = types().find(oid);
  return it == types().end() ? "UNKNOWN" : it->second.name;
}

Value JsonSchemaOf(std::string_view type) {
  // Both spellings of each type: format_type's (parameters) and the type's
  // own name (results, columns).
  static const std::unordered_map<std::string_view, std::pair<const char*, const char*>> kSchemas = {
      {"smallint", {"integer", "int32"}}, {"int2", {"integer", "int32"}},
      {"integer", {"integer", "int32"}}, {"int4", {"integer", "int32"}},
      {"oid", {"integer", "int64"}}, {"bigint", {"integer", "int64"}},
      {"int8", {"integer", "int64"}}, {"real", {"number", "float"}},
      {"float4", {"number", "float"}}, {"double precision", {"number", "double"}},
      {"float8", {"number", "double"}}, {"numeric", {"number", ""}},
      {"boolean", {"boolean", ""}}, {"bool", {"boolean", ""}},
      {"date", {"string", "date-time"}}, {"timestamp without time zone", {"string", "date-time"}},
      {"timestamp", {"string", "date-time"}}, {"timestamp with time zone", {"string", "date-time"}},
      {"timestamptz", {"string", "date-time"}}, {"uuid", {"string", "uuid"}},
      {"void", {"null", ""}},
  };
  static const std::unordered_set<std::string_view> kStrings = {
      "text", "character varying", "varchar", "character", "bpchar",
      "\"char\"", "char", "name", "money", "interval",
      "time without time zone", "time", "time with time zone", "timetz",
      "inet", "cidr", "macaddr", "macaddr8", "xml",
      "bit", "bit varying", "varbit", "tsvector", "tsquery",
  };
  // An array spelling wraps the element's schema, recursively. "integer[][]" gives an array of
  // arrays, and "_int4" gives an array of int32 integers.
  if (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
    return JsonArrayOf(JsonSchemaOf(type.substr(0, type.size() - 2)));
  }
  if (type.size() > 1 && type.front() == '_') return JsonArrayOf(JsonSchemaOf(type.substr(1)));
  if (type == "bytea") return JsonBytes();
  if (auto it = kSchemas.find(type); it != kSchemas.end()) return JsonType(it->second.first, it->second.second);
  if (kStrings.count(type) != 0) return JsonType("string");
  // Anything unlisted, including json, jsonb and record, accepts any JSON value.
  return AnyJson();
}

// An empty list gives "{}".
std::string ArrayLiteral(const List& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendArrayElement(out, list[i]);
  }
  out += '}';
  return out;
}

// Text built here goes in through AddText; text already held by v, or a literal, goes in through
// the Borrow calls. An oid of 0 leaves the type to the server.
void AddParam(Params& params, const Value& v, Oid oid) {
  switch (v.kind()) {
    case Value::Kind::kNull: params.AddNull(); return;
    case Value::Kind::kBool: params.BorrowText(v.AsBool() ? "true" : "false"); return;
    case Value::Kind::kInt: params.AddText(std::to_string(v.AsInt())); return;
    // NaN and the infinities are spelled the way PostgreSQL reads them. Other doubles use the JSON
    // number formatting, and its result is not checked.
    case Value::Kind::kDouble: {
      double d = v.AsDouble();
      std::string out;
      if (std::isnan(d)) out = "NaN";
      else if (std::isinf(d)) out = d > 0 ? "Infinity" : "-Infinity";
      else (void)json::AppendDouble(out, d);
      params.AddText(std::move(out));
      return;
    }
    case Value::Kind::kDecimal: params.BorrowText(v.AsDecimal().text); return;
    case Value::Kind::kString:
      // A string bound to bytea goes in binary form, so its bytes reach the server unchanged
      // instead of being read as bytea text.
      if (oid == kBytea) params.BorrowBinary(v.AsString());
      else params.BorrowText(v.AsString());
      return;
    case Value::Kind::kBytes:
      // Bytes go in binary form for bytea or an unknown type, and as text for any other target.
      if (oid == kBytea || oid == 0) params.BorrowBinary(v.AsBytes().data);
      else params.BorrowText(v.AsBytes().data);
      return;
    case Value::Kind::kTime: params.AddText(json::FormatTime(v.AsTime())); return;
    case Value::Kind::kList:
      // Lists become JSON for json, jsonb and the text types, and an array literal otherwise:
      // [1,2] for an int4[] parameter sends {"1","2"}.
      if (oid == kJson || oid == kJsonb || oid == kText || oid == kVarchar || oid == kBpchar) {
        params.AddText(jsonText(v));
      } else {
        params.AddText(ArrayLiteral(v.AsList()));
      }
      return;
    case Value::Kind::kMap: params.AddText(jsonText(v)); return;
    case Value::Kind::kRawJson: params.BorrowText(v.AsRawJson().text); return;
  }
}

}  // namespace pelk::db::pg
