/*
 * Binds an HTTP request to one overload of a stored routine. New looks up the overloads named by
 * the "proc" path parameter, and getRpcBuilder picks a builder from the method and media type. The
 * builder's Match then chooses the overload, and its Build produces the call body. GET reads
 * arguments from the query string; other methods are read by Content-Type, with a JSON object body
 * as the fallback. The upper flag comes from the database and upper-cases argument names in query
 * and JSON payloads.
 */
#include "rpc/rpc.h"

#include <cctype>

#include "misc/errors.h"
#include "rpc/builder.h"
#include "rpc/media_type.h"

namespace pelk::rpc {

std::string toUpper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
  // which the C library does not accept.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Result<formValues> parseFormValues(std::string_view raw) {
  auto pairs = http::ParseQuery(raw);
  if (!pairs) return tl::unexpected(pairs.error());
  formValues out;
  // Each key gathers all its values in order, so "a=1&a=2" gives a → ["1","2"].
  for (auto& [k, v] : *pairs) out[std::move(k)].push_back(std::move(v));
  return out;
}

bool SpoolsUploads(const http::Request& r) {
  // A missing or unparsable Content-Type gives false.
  if (r.method == "GET") return false;
  auto mt = ParseMediaType(r.headers.Get("Content-Type"));
  return mt && mt->type == "multipart/form-data";
}

Result<std::unique_ptr<rpcBuilder>> getRpcBuilder(http::Request& r, bool upper) {
  if (r.method == "GET") {
    // A malformed query is refused rather than silently losing arguments.
    auto query = parseFormValues(r.raw_query);
    if (!query) return tl::unexpected(query.error());
    Map payload;
    for (auto& [key, values] : *query) {
      // Every query argument becomes a list, even with one value: "x=5" gives x → ["5"].
      Value& slot = payload[upper ? toUpper(key) : key];
      // When two keys map to the same upper-case name, such as "id" and "ID", the second one
      // appends to the first one's list.
      if (!slot.IsList()) slot = Value(List{});
      for (auto& v : values) slot.AsList().emplace_back(std::move(v));
    }
    return std::make_unique<standartBuilder>(std::move(payload), parseJParamsHeader(r));
  }

  std::string media;
  // An absent Content-Type leaves media empty and falls through to JSON parsing. A present but
  // unparsable one is an error.
  if (std::string ct = r.headers.Get("Content-Type"); !ct.empty()) {
    auto mt = ParseMediaType(ct);
    if (!mt) return tl::unexpected(mt.error());
    media = std::move(mt->type);
  }
  if (media == "text/plain" || (media == "application/json" && r.headers.Get("Prefer") == "params=single-object")) {
    return std::make_unique<stringBuilder>(r.body);
  }
  if (media == "multipart/form-data") return std::make_unique<multipartBuilder>(r);
  if (media == "application/octet-stream") return std::make_unique<byteBuilder>(r.body);
  if (media == "application/x-www-form-urlencoded") return std::make_unique<urlencodedBuilder>(r);

  // Any other media type, including none, is read as a JSON object.
  auto payload = getJsonPayload(r, upper);
  if (!payload) return tl::unexpected(payload.error());
  return std::make_unique<standartBuilder>(std::move(*payload), collapseSpec{collapseMode::off, ""});
}

Result<Rpc> New(http::Request& r, const db::DB& db) {
  std::string name = r.PathParam("proc");
  auto candidates = db.GetProceduresByName(name);
  if (!candidates) return tl::unexpected(candidates.error());
  if (candidates->empty()) return tl::unexpected(misc::ErrRoutineNotFound(name));

  auto builder = getRpcBuilder(r, db.NeedUpperCase());
  // Only a builder failure is wrapped as the PELK007 bad request; Match and Build errors pass
  // through unchanged.
  if (!builder) return tl::unexpected(misc::badRequestError("PELK007", "Error process request", "", builder.error()));
  if (auto s = (*builder)->Match(*candidates, db); !s) return tl::unexpected(s.error());
  auto body = (*builder)->Build(db);
  if (!body) return tl::unexpected(body.error());

  const std::string& type = body->Routine->Type;
  if (type != "FUNCTION" && type != "PROCEDURE") return tl::unexpected(misc::ErrUnrecognizedRoutineType(type));
  return Rpc{std::move(*body)};
}

}  // namespace pelk::rpc
