// A bearer token (a compact JWS: header.payload.signature) taken apart and
// decoded, but not verified: nothing in a Token may be trusted before the
// Verifier has checked its signature and claims.
//
// Parsing is pure and keeps no state: call it from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "misc/result.h"

namespace pelk::auth {

// Tokens longer than this are refused before anything is decoded.
inline constexpr size_t kMaxTokenBytes = 8192;

struct Token {
  std::string alg;                 // the header's "alg"
  std::optional<std::string> kid;  // the header's "kid", when it names one
  std::string_view signing_input;  // "header.payload" as sent: a view into the parsed text
  std::string signature;           // the decoded signature bytes
  Map claims;                      // the payload object
};

// Splits and decodes `compact`, which must outlive the Token (signing_input
// points into it).  Fails with a short reason a client may be shown on
// anything but a well-formed signed token: over kMaxTokenBytes; not three
// parts of unpadded base64url; a header or payload that is not a JSON
// object; no "alg" or the "alg" "none"; a "kid" that is not a string; a
// "crit" header (no extension is understood, and one that must be would
// change what the signature means); an empty signature.
Result<Token> ParseToken(std::string_view compact);

// Strict base64url without padding: nullopt on any other character, on
// padding, on a length no encoding has, and on unused bits that are not
// zero, so that every text has at most one decoding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace pelk::auth
