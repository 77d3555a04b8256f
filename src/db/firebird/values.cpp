/*
 * Converts between Values and the XSQLVAR buffers of the Firebird client API, in both directions.
 * bindValue fills an input variable, choosing the wire type from the value's own kind, and puts
 * the converted bytes in the caller's store, which sqldata points into. decodeValue reads a filled
 * output variable back into a Value. Both take the connection so that BLOB contents are written or
 * read through the blob API inside its current transaction. Dates and times use Firebird's day
 * numbers and 100-microsecond time units, which the helpers map to and from Unix seconds.
 */
#include "db/firebird/values.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "db/firebird/conn.h"
#include "json/json.h"

namespace pelk::db::fb {
namespace {

constexpr ISC_SHORT kCharsetOctets = 1;
constexpr ISC_SHORT kCharsetUtf8 = 4;
constexpr ISC_SHORT kBlobText = 1;
// Modified Julian day of 1970-01-01: Firebird counts dates from 1858-11-17.
constexpr int64_t kUnixEpochDay = 40587;
// ISC_TIME counts ten-thousandths of a second, so one unit is 100 microseconds, or 100000
// nanoseconds.
constexpr int64_t kTimeUnitsPerSecond = 10000;
// Longest text bound inline as SQL_TEXT: its length has to fit the signed 16-bit sqllen.
constexpr size_t kMaxText = 32767;
// Blob segments are written in pieces the API's 16-bit length can carry.
constexpr size_t kSegment = 32768;

bool isText(ISC_SHORT type) { return type == SQL_TEXT || type == SQL_VARYING; }

// Rounds toward negative infinity, unlike C++ division: floorDiv(-1, 86400) is -1, not 0, so a
// moment before 1970 falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

template <typename T>
void put(std::string& store, const T& v) {
  // Replaces store with the object's raw bytes; sqldata then points into store, so store must not
  // change until the statement has run.
  store.assign(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T get(const char* p) {
  // memcpy is used because the buffer need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Result<ISC_QUAD> writeBlob(Conn& conn, std::string_view data) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  ISC_QUAD id{};
  if (isc_create_blob2(st, conn.Handle(), conn.Transaction(), &blob, &id, 0, nullptr) != 0) {
    return Fail(conn.Failure(st));
  }
  // An empty string writes no segment and gives an empty blob; 70000 bytes go out as 32768, 32768
  // and 4464.
  for (size_t at = 0; at < data.size(); at += kSegment) {
    size_t n = std::min(kSegment, data.size() - at);
    if (isc_put_segment(st, &blob, static_cast<unsigned short>(n), data.data() + at) != 0) {
      Error err = conn.Failure(st);
      ISC_STATUS_ARRAY ignored;
      // The partly written blob is dropped, and its status is ignored so that the first error is
      // the one reported.
      isc_cancel_blob(ignored, &blob);
      return Fail(err);
    }
  }
  if (isc_close_blob(st, &blob) != 0) return Fail(conn.Failure(st));
  return id;
}

Result<std::string> readBlob(Conn& conn, ISC_QUAD id) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  if (isc_open_blob2(st, conn.Handle(), conn.Transaction(), &blob, &id, 0, nullptr) != 0) {
    return Fail(conn.Failure(st));
  }
  std::string out;
  char buf[kSegment];
  for (;;) {
    unsigned short got = 0;
    // isc_segment means only part of a longer segment fit the buffer and more follows, and
    // isc_segstr_eof ends the blob; in both cases got bytes are valid.
    ISC_STATUS rc = isc_get_segment(st, &blob, &got, sizeof buf, buf);
    if (rc != 0 && rc != isc_segment && rc != isc_segstr_eof) {
      Error err = conn.Failure(st);
      ISC_STATUS_ARRAY ignored;
      isc_close_blob(ignored, &blob);
      return Fail(err);
    }
    out.append(buf, got);
    if (rc == isc_segstr_eof) break;
  }
  if (isc_close_blob(st, &blob) != 0) return Fail(conn.Failure(st));
  return out;
}

// CHAR(n) in a multi-byte character set arrives padded with spaces to its
// byte length; the value is its first n characters.
std::string fixedText(const char* p, size_t bytes, ISC_SHORT charset) {
  std::string_view s(p, bytes);
  if (charset == kCharsetUtf8) {
    // A UTF-8 CHAR(n) is 4n bytes long, so n is recovered from the length. The loop counts lead
    // bytes and stops at the start of character n+1: CHAR(2) holding 'éa' and five spaces stops at
    // byte 3, which keeps 'éa'.
    size_t chars = bytes / 4, seen = 0, i = 0;
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == chars) break;
    }
    s = s.substr(0, i);
  }
  return std::string(s);
}

std::string timeText(ISC_TIME t) {
  // Example: 451230500 gives 45123 seconds and a remainder of 500, so "12:32:03", and "0500"
  // trimmed to ".05".
  int64_t secs = t / kTimeUnitsPerSecond, frac = t % kTimeUnitsPerSecond;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:04}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out;
}

TimePoint timestampValue(ISC_DATE date, ISC_TIME time) {
  // Example: date 40587 at time 0 is Unix second 0. The remaining units become nanoseconds, and
  // the offset is zero.
  int64_t secs = (date - kUnixEpochDay) * 86400 + time / kTimeUnitsPerSecond;
  return TimePoint{secs, static_cast<int32_t>(time % kTimeUnitsPerSecond * 100000), 0};
}

double floatValue(float f) {
  // The float's shortest text read back as a double: 0.1f stays 0.1.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

}  // namespace

// Skips leading zeros before the point, and they do not count toward the 18-digit limit. Zeros
// after the point do count. "-0012.50" gives -1250 at scale -2. "", ".", "+", "1e5" and a second
// point fail.
bool scaledDecimal(std::string_view text, int64_t& value, int& scale) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  int64_t v = 0;
  int digits = 0, frac = 0;
  bool point = false, any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    any = true;
    if (point) ++frac;
    if (v == 0 && c == '0' && !point) continue;
    if (++digits > 18) return false;
    v = v * 10 + (c - '0');
  }
  if (!any) return false;
  value = neg ? -v : v;
  scale = -frac;
  return true;
}

std::string decimalText(int64_t value, int scale) {
  bool neg = value < 0;
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN without overflow.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  size_t frac = static_cast<size_t>(-scale);
  if (scale < 0) {
    // Pads short digits first: 5 at scale -3 becomes "0005", then "0.005". A positive scale
    // appends zeros instead, so 12 at scale 2 gives "1200".
    if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
    digits.insert(digits.size() - frac, 1, '.');
  } else {
    digits.append(static_cast<size_t>(scale), '0');
  }
  return neg ? "-" + digits : digits;
}

Status bindValue(Conn& conn, size_t index, XSQLVAR& var, const paramType& want, const Value& v, std::string& store,
                 ISC_SHORT& ind) {
  // Starts from the placeholder's description with the nullable bit set, so that sqlind is read.
  // The cases below replace type, length and scale with the value's own, and the server converts.
  var.sqltype = static_cast<ISC_SHORT>(want.type | 1);
  var.sqlscale = want.scale;
  var.sqlsubtype = want.subtype;
  var.sqllen = want.len;
  var.sqlind = &ind;
  ind = 0;
  auto as = [&](ISC_SHORT type, ISC_SHORT len, ISC_SHORT scale = 0) {
    var.sqltype = static_cast<ISC_SHORT>(type | 1);
    var.sqllen = len;
    var.sqlscale = scale;
    // Runs after store holds its final contents, because assigning store may move its buffer.
    var.sqldata = store.data();
  };
  auto text = [&](std::string_view s, ISC_SHORT charset) -> Status {
    if (want.type == SQL_BLOB) {
      Result<ISC_QUAD> id = writeBlob(conn, s);
      if (!id) return Fail(Error::Wrap(fmt::format("bind argument {}", index + 1), id.error()));
      put(store, *id);
      as(SQL_BLOB, sizeof(ISC_QUAD), want.scale);
      var.sqlsubtype = want.subtype;
      return Ok();
    }
    if (s.size() > kMaxText) {
      return Fail(fmt::format("bind argument {}: a text of {} bytes is longer than {}", index + 1, s.size(), kMaxText));
    }
    store.assign(s);
    as(SQL_TEXT, static_cast<ISC_SHORT>(s.size()));
    // A text placeholder keeps its own character set unless the argument is bytes; any other
    // placeholder gets the argument's charset.
    var.sqlsubtype = isText(want.type) && charset != kCharsetOctets ? want.subtype : charset;
    return Ok();
  };

  switch (v.kind()) {
    case Value::Kind::kNull:
      ind = -1;
      // A null still gets a zeroed buffer of the placeholder's length plus a two-byte length
      // prefix; ind -1 marks it null.
      store.assign(static_cast<size_t>(want.len) + 2, '\0');
      var.sqldata = store.data();
      return Ok();
    case Value::Kind::kBool:
      // A boolean for a non-boolean placeholder goes as the text "true" or "false".
      if (want.type != SQL_BOOLEAN) return text(v.AsBool() ? "true" : "false", kCharsetUtf8);
      store.assign(1, v.AsBool() ? 1 : 0);
      as(SQL_BOOLEAN, 1);
      return Ok();
    case Value::Kind::kInt:
      put(store, static_cast<ISC_INT64>(v.AsInt()));
      as(SQL_INT64, 8);
      return Ok();
    case Value::Kind::kDouble:
      put(store, v.AsDouble());
      as(SQL_DOUBLE, 8);
      return Ok();
    case Value::Kind::kDecimal: {
      int64_t scaled = 0;
      int scale = 0;
      // A decimal that does not parse, or has more than 18 significant digits, goes as its text
      // instead.
      if (!scaledDecimal(v.AsDecimal().text, scaled, scale)) return text(v.AsDecimal().text, kCharsetUtf8);
      put(store, static_cast<ISC_INT64>(scaled));
      // 12.50 is sent as 1250 with scale -2.
      as(SQL_INT64, 8, static_cast<ISC_SHORT>(scale));
      return Ok();
    }
    case Value::Kind::kString: return text(v.AsString(), kCharsetUtf8);
    case Value::Kind::kBytes: return text(v.AsBytes().data, kCharsetOctets);
    case Value::Kind::kTime: {
      // Firebird timestamps have no zone: the wall-clock time of the value's offset.
      const TimePoint& t = v.AsTime();
      int64_t wall = t.unix_seconds + t.offset_seconds;
      // Example: second 0 with offset -3600 gives wall -3600, days -1, date 40586 and 82800
      // seconds (23:00). Nanoseconds below 100 microseconds are dropped.
      int64_t days = floorDiv(wall, 86400);
      ISC_TIMESTAMP ts;
      ts.timestamp_date = static_cast<ISC_DATE>(days + kUnixEpochDay);
      ts.timestamp_time = static_cast<ISC_TIME>((wall - days * 86400) * kTimeUnitsPerSecond + t.nanos / 100000);
      put(store, ts);
      as(SQL_TIMESTAMP, sizeof ts);
      return Ok();
    }
    case Value::Kind::kRawJson: return text(v.AsRawJson().text, kCharsetUtf8);
    case Value::Kind::kList:
    case Value::Kind::kMap: {
      Result<std::string> json = json::Marshal(v);
      if (!json) return Fail(Error::Wrap(fmt::format("bind argument {}", index + 1), json.error()));
      return text(*json, kCharsetUtf8);
    }
  }
  return Fail(fmt::format("bind argument {}: unsupported value", index + 1));
}

Result<Value> decodeValue(Conn& conn, const XSQLVAR& var) {
  // Only a nullable variable has an indicator to read, and -1 there means SQL NULL.
  if ((var.sqltype & 1) != 0 && *var.sqlind == -1) return Value();
  const char* p = var.sqldata;
  // A negative scale gives exact decimal text: a SQL_LONG 1250 at scale -2 decodes to "12.50".
  auto number = [&](int64_t n) { return var.sqlscale < 0 ? Value(Decimal{decimalText(n, var.sqlscale)}) : Value(n); };
  switch (var.sqltype & ~1) {
    case SQL_TEXT: {
      // OCTETS text returns all sqllen bytes, padding included.
      if (var.sqlsubtype == kCharsetOctets) return Value(Bytes{std::string(p, static_cast<size_t>(var.sqllen))});
      return Value(fixedText(p, static_cast<size_t>(var.sqllen), var.sqlsubtype));
    }
    case SQL_VARYING: {
      // A VARYING buffer starts with its 16-bit byte length.
      std::string s(p + 2, static_cast<size_t>(get<ISC_USHORT>(p)));
      if (var.sqlsubtype == kCharsetOctets) return Value(Bytes{std::move(s)});
      return Value(std::move(s));
    }
    case SQL_SHORT: return number(get<ISC_SHORT>(p));
    case SQL_LONG: return number(get<ISC_LONG>(p));
    case SQL_INT64: return number(get<ISC_INT64>(p));
    case SQL_FLOAT: return Value(floatValue(get<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return Value(get<double>(p));
    case SQL_BOOLEAN: return Value(get<FB_BOOLEAN>(p) != 0);
    case SQL_TIMESTAMP: {
      auto ts = get<ISC_TIMESTAMP>(p);
      return Value(timestampValue(ts.timestamp_date, ts.timestamp_time));
    }
    case SQL_TYPE_DATE: return Value(timestampValue(get<ISC_DATE>(p), 0));
    // TIME has no date, so it decodes to text, not a time point.
    case SQL_TYPE_TIME: return Value(timeText(get<ISC_TIME>(p)));
    case SQL_BLOB: {
      Result<std::string> data = readBlob(conn, get<ISC_QUAD>(p));
      if (!data) return Fail(Error::Wrap("read blob", data.error()));
      // A text-subtype blob whose sqlscale is not the OCTETS id becomes a string; any other blob
      // becomes bytes.
      if (var.sqlsubtype == kBlobText && var.sqlscale != kCharsetOctets) return Value(std::move(*data));
      return Value(Bytes{std::move(*data)});
    }
    case SQL_NULL: return Value();
    default: return Fail(fmt::format("unsupported column type {}", var.sqltype & ~1));
  }
}

}  // namespace pelk::db::fb
