#include "hsync/hsync.h"

#include <utility>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"
#include "misc/errors.h"

namespace pelk::hsync {
namespace {

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Line breaks would end the header early and let the value forge further
// header lines, so they become spaces.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(" \t") - b + 1);
}

Error headersError(const std::string& reason) {
  return misc::internalError("PELK012", "Error process response headers", Error(reason));
}

}  // namespace

Result<db::Pairs> PrepareRequest(const http::Request& r) {
  // The request's headers are kept under their canonical names in sorted
  // order, so the object is written straight from them: first values only,
  // keys sorted, HTML characters escaped.
  std::string text = "{";
  bool first = true;
  for (const auto& [name, values] : r.headers.All()) {
    if (values.empty()) continue;
    if (!first) text += ',';
    first = false;
    json::AppendString(text, name);
    text += ':';
    json::AppendString(text, values.front());
  }
  text += '}';
  db::Pairs pairs{
      {std::string(kRequestMethod), r.method},
      {std::string(kRequestPath), r.path},
      {std::string(kRequestHeaders), std::move(text)},
  };
  if (r.caller) pairs.push_back({std::string(kRequestJwtClaims), r.caller->claims});
  return pairs;
}

Status PrepareResponse(http::ResponseWriter& w, std::string_view headers, std::optional<int64_t> status,
                       std::string_view routine) {
  std::vector<std::pair<std::string, std::string>> add;
  if (!headers.empty()) {
    auto doc = json::Parse(headers);
    if (!doc) return Fail(misc::internalError("PELK012", "Error process response headers", doc.error()));
    // A routine that stored JSON null has set no headers.
    if (!doc->IsNull()) {
      if (!doc->IsList()) return Fail(headersError("response headers: expected a JSON list of objects"));
      for (const Value& item : doc->AsList()) {
        if (!item.IsMap()) return Fail(headersError("response headers: expected a JSON list of objects"));
        for (const auto& [name, value] : item.AsMap()) {
          if (!value.IsString()) {
            return Fail(headersError("response headers: value of " + json::Quote(name) + " is not a string"));
          }
          add.emplace_back(name, value.AsString());
        }
      }
    }
  }
  for (auto& [name, value] : add) {
    // A name HTTP cannot carry is dropped rather than sent malformed.
    if (!validHeaderName(name)) continue;
    w.Header().Add(http::CanonicalHeaderKey(name), headerValue(value));
  }
  if (status) {
    if (*status < 100 || *status > 999) {
      logger::Warn("routine set an invalid response status",
                   {{"routine", std::string(routine)}, {"status", std::to_string(*status)}});
      w.WriteHeader(500);
    } else {
      w.WriteHeader(static_cast<int>(*status));
    }
  }
  return Ok();
}

}  // namespace pelk::hsync
