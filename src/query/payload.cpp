// Reading the JSON body of an insert or update.
#include <optional>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "query/internal.h"

namespace pelk::query {
namespace {

// 2^53: every integer up to this magnitude survives the trip through a double.
constexpr int64_t kExactDoubleInt = int64_t{1} << 53;

std::string LowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rows of a JSON body: one object, or an array of objects (a null counts
// as an empty object, as it holds no keys).
std::optional<std::vector<Map>> RowsOf(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return std::nullopt;
  Value v = jsonNumbersForBinding(std::move(*parsed));
  std::vector<Map> rows;
  if (v.IsList()) {
    for (Value& item : v.AsList()) {
      if (item.IsMap()) {
        rows.push_back(std::move(item.AsMap()));
      } else if (item.IsNull()) {
        rows.emplace_back();
      } else {
        return std::nullopt;
      }
    }
  } else if (v.IsMap()) {
    rows.push_back(std::move(v.AsMap()));
  } else if (v.IsNull()) {
    rows.emplace_back();
  } else {
    return std::nullopt;
  }
  return rows;
}

}  // namespace

Value jsonNumbersForBinding(Value v) {
  switch (v.kind()) {
    case Value::Kind::kInt: {
      int64_t i = v.AsInt();
      if (i >= -kExactDoubleInt && i <= kExactDoubleInt) return Value(static_cast<double>(i));
      return v;  // a large id must not be rounded to a neighbour
    }
    case Value::Kind::kList:
      for (Value& e : v.AsList()) e = jsonNumbersForBinding(std::move(e));
      return v;
    case Value::Kind::kMap:
      for (auto& [k, e] : v.AsMap()) e = jsonNumbersForBinding(std::move(e));
      return v;
    // Every other number keeps its text: a decimal column receives all of its
    // digits, and a floating-point column reads the text as the double it is.
    default: return v;
  }
}

Result<InputPayloadWithColumns> getInputPayload(const Request& req) {
  std::string_view header = req.ContentType ? std::string_view(*req.ContentType) : "application/octet-stream";
  std::string media_type;
  // The header may list several media types; the first JSON one that decodes
  // wins.  The body is the same for each, so it is decoded at most once.
  bool tried_json = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    media_type = LowerTrim(part.substr(0, part.find(';')));
    if (media_type == "application/json" && !tried_json) {
      tried_json = true;
      if (auto rows = RowsOf(req.Body)) {
        InputPayloadWithColumns out;
        std::set<std::string, std::less<>> columns;
        for (const Map& row : *rows) {
          for (const auto& [k, unused] : row) columns.insert(k);
        }
        out.Rows = std::move(*rows);
        out.Columns.assign(columns.begin(), columns.end());
        return out;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return Fail(fmt::format("unsupported media type: {}", media_type));
}

}  // namespace pelk::query
