/*
 * Decides which parameter receives the query keys that name no parameter, as one JSON text
 * argument. parseJParamsHeader turns the X-JParams header into a mode. collapseTargetFor turns
 * that mode into a parameter of the routine after checking that it exists, has a text-like type
 * and was not given explicitly. buildCollapsedJSON then writes the chosen keys as one JSON object
 * for that parameter.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json/json.h"
#include "misc/errors.h"
#include "rpc/builder.h"

namespace pelk::rpc {
namespace {

// Compared against normalizeTypeName's output, so the entries are lower case without a size, e.g.
// "NVARCHAR2(50)" matches "nvarchar2".
constexpr std::array<std::string_view, 10> kTextLikeTypes = {
    "json", "jsonb", "text", "varchar", "character varying", "varchar2", "nvarchar2", "clob", "nclob", "char"};

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // All-whitespace input returns an empty view before any substring length is computed.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const db::Parameter* findParam(const db::Routine& routine, const std::string& name) {
  for (const db::Parameter& p : routine.Params) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

}  // namespace

collapseSpec parseJParamsHeader(const http::Request& r) {
  std::string header = r.headers.Get("X-JParams");
  std::string_view name = trimSpace(header);
  // A missing or blank header keeps the conventional jparams parameter.
  if (name.empty()) return {collapseMode::conventional, ""};
  std::string lower = toLower(name);
  // The off words are compared case-insensitively, but a named parameter keeps the case it was
  // sent in.
  if (lower == "off" || lower == "none") return {collapseMode::off, ""};
  return {collapseMode::named, std::string(name)};
}

std::string normalizeTypeName(std::string_view type) {
  std::string t = toLower(trimSpace(type));
  // Everything from the first parenthesis on is dropped and the rest is trimmed again, e.g. "
  // VARCHAR2 (100)" becomes "varchar2".
  if (size_t paren = t.find('('); paren != std::string::npos) t = std::string(trimSpace(t.substr(0, paren)));
  return t;
}

Result<std::string> conventionalTarget(const db::Routine& routine, bool upper) {
  const std::string name = upper ? "JPARAMS" : "jparams";
  auto count = std::count_if(routine.Params.begin(), routine.Params.end(),
                             [&](const db::Parameter& p) { return p.Name == name; });
  // Having no parameter of that name is not an error; the empty name means nothing is collapsed.
  if (count == 0) return std::string();
  if (count > 1) {
    return tl::unexpected(
        misc::ErrInvalidJParamsTarget(routine.Name, fmt::format("multiple {} parameters", json::Quote("jparams"))));
  }
  return name;
}

Result<std::string> collapseTargetFor(const db::Routine& routine, const collapseSpec& asked,
                                      const std::vector<std::string>& known, bool upper) {
  std::string target;
  switch (asked.mode) {
    case collapseMode::off:
      return std::string();
    case collapseMode::conventional: {
      auto t = conventionalTarget(routine, upper);
      // Both an error and the empty no-target result are passed on unchanged.
      if (!t || t->empty()) return t;
      target = std::move(*t);
      break;
    }
    case collapseMode::named:
      // With an upper-case database the header's name is upper-cased before the lookup, so a
      // header value of data finds DATA.
      target = upper ? toUpper(asked.name) : asked.name;
      if (findParam(routine, target) == nullptr) {
        return tl::unexpected(misc::ErrInvalidJParamsTarget(
            routine.Name, fmt::format("parameter {} from X-JParams header not found", json::Quote(asked.name))));
      }
      break;
  }

  // Both modes that reach this point have already found this parameter, so p is not null.
  const db::Parameter* p = findParam(routine, target);
  std::string type = normalizeTypeName(p->Type);
  if (std::find(kTextLikeTypes.begin(), kTextLikeTypes.end(), type) == kTextLikeTypes.end()) {
    return tl::unexpected(misc::ErrInvalidJParamsTarget(
        routine.Name, fmt::format("parameter {} has type {}, expected json/jsonb/text/varchar/varchar2/clob",
                                  json::Quote(p->Name), json::Quote(p->Type))));
  }
  // A target that is also among the explicitly bound names is refused rather than given two
  // values.
  if (std::find(known.begin(), known.end(), target) != known.end()) {
    return tl::unexpected(misc::ErrInvalidJParamsTarget(
        routine.Name, fmt::format("parameter {} is already provided explicitly", json::Quote(p->Name))));
  }
  return target;
}

Result<std::string> buildCollapsedJSON(const Map& payload, const std::vector<std::string>& keys) {
  Map object;
  for (const std::string& key : keys) {
    auto it = payload.find(key);
    // Keys that are not in the payload are skipped without an error.
    if (it == payload.end()) continue;
    const Value& v = it->second;
    // A list of one string, such as a query key sent once ("a": ["x"]), is written as the plain
    // string "x"; longer lists and other values go in unchanged.
    if (v.IsList() && v.AsList().size() == 1 && v.AsList().front().IsString()) {
      object.insert_or_assign(key, v.AsList().front());
    } else {
      object.insert_or_assign(key, v);
    }
  }
  return json::Marshal(Value(std::move(object)));
}

}  // namespace pelk::rpc
