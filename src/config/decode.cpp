/*
 * Holds the helpers that the Fields decoders in decode.h build on. A decoder calls member to find
 * a key, typeError when the member has the wrong kind, and fromEnvironment on each string it
 * accepts. Error texts name the path and the kind only, never the value.
 */
#include "config/decode.h"

#include <algorithm>
#include <cstdlib>

namespace pelk::config::detail {
namespace {

bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Names only the kind of a value, so a message can say what arrived without showing it; ints,
// doubles and decimals all read as "a number".
const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kDecimal: return "a number";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kList: return "an array";
    case Value::Kind::kMap: return "an object";
    default: return "an unsupported value";
  }
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

tl::unexpected<Error> typeError(const std::string& path, const char* want, const Value& got) {
  if (path.empty()) return Fail(fmt::format("expected {}, got {}", want, kindName(got)));
  return Fail(fmt::format("{}: expected {}, got {}", path, want, kindName(got)));
}

const Value* member(const Map& obj, std::string_view name) {
  const Value* found = nullptr;
  // An exact key is tried first. Only when it misses does the linear scan run, and among keys
  // differing only in case it takes the first that the map's iteration yields.
  if (auto it = obj.find(name); it != obj.end()) {
    found = &it->second;
  } else {
    for (const auto& [k, v] : obj) {
      if (equalFold(k, name)) {
        found = &v;
        break;
      }
    }
  }
  // A present null counts as absent, so "port": null keeps the field's default.
  return found != nullptr && !found->IsNull() ? found : nullptr;
}

Result<std::string> fromEnvironment(const std::string& path, std::string text) {
  // "${}" has three characters, so requiring four guarantees a name of at least one character. For
  // "${DB_PASS}" (10 characters), substr(2, 7) gives "DB_PASS".
  if (text.size() < 4 || !text.starts_with("${") || text.back() != '}') return text;
  std::string name = text.substr(2, text.size() - 3);
  // A name with any other character, such as "${A-B}", is kept as literal text.
  if (!std::all_of(name.begin(), name.end(), isNameChar)) return text;
  const char* value = std::getenv(name.c_str());
  // A variable that is set but empty yields "", not an error.
  if (value == nullptr) return Fail(fmt::format("{}: environment variable {} is not set", path, name));
  return std::string(value);
}

}  // namespace pelk::config::detail
