// Header synchronisation between an HTTP exchange and the database session.
//
// Before a routine runs, the request's method, path and headers are stored in
// the session as three name/value pairs; after it ran, the response headers
// and status that the routine stored there are applied to the HTTP response.
// Stateless: safe to call from many request tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/claims.h"
#include "db/db.h"
#include "http/request.h"
#include "misc/result.h"

namespace pelk::hsync {

// The session names.
inline constexpr std::string_view kRequestMethod = "request.method";
inline constexpr std::string_view kRequestPath = "request.path";
inline constexpr std::string_view kRequestHeaders = "request.headers";
inline constexpr std::string_view kRequestJwtClaims = db::kClaimsPairName;
inline constexpr std::string_view kResponseHeaders = "response.headers";
inline constexpr std::string_view kResponseStatus = "response.status";

// "request.method", "request.path" (decoded, without the query) and
// "request.headers" (a sorted, HTML-escaped JSON object of each header's first
// value), then, when the request's caller was decided (token checks are on),
// "request.jwt.claims": the verified claims as JSON text, empty without a
// token, so a pooled session never shows an earlier caller's claims.  Every
// header text has a JSON form, so this does not fail today; "PELK011" is the
// code for headers that cannot be encoded.
Result<db::Pairs> PrepareRequest(const http::Request& r);

// Adds the headers of `headers` (a JSON list of objects of strings; empty
// means none) to the response in list order, names in canonical form, and
// sets `status` when present.  A status that HTTP cannot carry (outside
// 100..999) becomes 500 with a warning naming `routine`.  "PELK012" when the
// text is not a list of objects of strings; then nothing is applied.
Status PrepareResponse(http::ResponseWriter& w, std::string_view headers, std::optional<int64_t> status,
                       std::string_view routine = {});

}  // namespace pelk::hsync
