// Typed decoders of configuration members, shared by the decoders of the
// file's sections.  Not part of the package's contract.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "json/json.h"
#include "json/value.h"
#include "misc/result.h"

namespace pelk::config::detail {

// ASCII lower case.
std::string lower(std::string_view s);

// "<path>: expected <want>, got <kind of got>"; never shows the value.
tl::unexpected<Error> typeError(const std::string& path, const char* want, const Value& got);

// The member for `name`: an exact key wins, else the first key equal to it
// without regard to letter case.  nullptr when absent or null, which leaves the
// field at its default.
const Value* member(const Map& obj, std::string_view name);

// A string that is exactly "${NAME}" (NAME of letters, digits and
// underscores) stands for the environment variable NAME, so that operators
// keep secrets out of the file; any other string is taken as it is.  The
// error names the key and the variable, never a value.
Result<std::string> fromEnvironment(const std::string& path, std::string text);

// Typed field decoders: each reads obj[name] into `out`, leaving it unchanged
// when the member is absent or null.  Paths name fields by their documented
// spelling; datasource positions count from 1, as the validation messages do.
struct Fields {
  const Map& obj;
  std::string prefix;

  std::string path(std::string_view name) const { return prefix.empty() ? std::string(name) : prefix + "." + std::string(name); }

  Status String(std::string_view name, std::string& out) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return Ok();
    if (!v->IsString()) return typeError(path(name), "a string", *v);
    Result<std::string> text = fromEnvironment(path(name), v->AsString());
    if (!text) return Fail(text.error());
    out = std::move(*text);
    return Ok();
  }

  Status Bool(std::string_view name, bool& out) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return Ok();
    if (!v->IsBool()) return typeError(path(name), "a boolean", *v);
    out = v->AsBool();
    return Ok();
  }

  // Whole numbers in the int64 range only; the reader keeps every other number
  // as decimal text, which is refused here with its value shown.
  Status Int(std::string_view name, int64_t& out) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return Ok();
    if (v->IsInt()) {
      out = v->AsInt();
      return Ok();
    }
    if (v->IsDecimal()) {
      return Fail(fmt::format("{}: expected a 64-bit integer, got the number {}", path(name), v->AsDecimal().text));
    }
    return typeError(path(name), "an integer", *v);
  }

  Status StringMap(std::string_view name, std::map<std::string, std::string>& out) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return Ok();
    if (!v->IsMap()) return typeError(path(name), "an object", *v);
    std::map<std::string, std::string> decoded;
    for (const auto& [k, item] : v->AsMap()) {
      if (item.IsNull()) {
        decoded[k];
        continue;
      }
      std::string item_path = path(name) + "[" + json::Quote(k) + "]";
      if (!item.IsString()) return typeError(item_path, "a string", item);
      Result<std::string> text = fromEnvironment(item_path, item.AsString());
      if (!text) return Fail(text.error());
      decoded[k] = std::move(*text);
    }
    out = std::move(decoded);
    return Ok();
  }

  // A list of strings; null entries are refused like any other non-string.
  Status StringList(std::string_view name, std::vector<std::string>& out) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return Ok();
    if (!v->IsList()) return typeError(path(name), "an array", *v);
    std::vector<std::string> decoded;
    for (size_t i = 0; i < v->AsList().size(); ++i) {
      const Value& item = v->AsList()[i];
      if (!item.IsString()) return typeError(fmt::format("{}[{}]", path(name), i + 1), "a string", item);
      decoded.push_back(item.AsString());
    }
    out = std::move(decoded);
    return Ok();
  }

  // The object under `name`, or nullptr when absent or null.
  Result<const Map*> Object(std::string_view name) const {
    const Value* v = member(obj, name);
    if (v == nullptr) return nullptr;
    if (!v->IsMap()) return typeError(path(name), "an object", *v);
    return &v->AsMap();
  }
};

#define PELK_TRY(expr)                         \
  do {                                         \
    if (auto st_ = (expr); !st_) return Fail(st_.error()); \
  } while (0)

// The "app.jwt" section into `out` (Enabled when present and not null).
Status decodeJwt(const Fields& app, JwtSettings& out);
// A datasource's "jwtRequired" and "dmlTables".
Status decodeDatasourceAuth(const Fields& ds, Datasource& out);
// Checks "app.jwt" and every datasource's "jwtRequired" and "dmlTables";
// lower-cases the operation names.
Status validateAuth(Conf& conf);

}  // namespace pelk::config::detail
