/*
 * Splits a compact JWS at its two dots, strictly decodes each base64url part, and parses header
 * and payload as JSON objects. It refuses unsigned tokens, critical extensions and key ids that
 * are not strings. decodeObject chains Base64UrlDecode and json::Parse. Base64UrlDecode reads
 * kDecode, a table built at compile time that maps each alphabet character to its 6-bit value.
 */
#include "auth/token.h"

#include <array>
#include <cstdint>

#include "json/json.h"

namespace pelk::auth {
namespace {

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet stays -1, which Base64UrlDecode treats as a refusal, so '=',
  // '+' and '/' are rejected.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kDecode = decodeTable();

Result<Map> decodeObject(std::string_view part, const char* what) {
  auto bytes = Base64UrlDecode(part);
  if (!bytes) return Fail(std::string(what) + " is not base64url");
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->IsMap()) return Fail(std::string(what) + " is not a JSON object");
  return std::move(doc->AsMap());
}

}  // namespace

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // Four characters carry three bytes; a remainder of one character holds only six bits, less than
  // any byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Only the low bits are ever read, so older bits shifting out of the unsigned acc do no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: "QQ" decodes to 0x41 with four zero bits left, while "QR" leaves
  // 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<Token> ParseToken(std::string_view compact) {
  if (compact.size() > kMaxTokenBytes) return Fail("token too large");
  size_t first = compact.find('.');
  size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  // Exactly two dots are required; a token with more parts fails here.
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return Fail("token is not a signed JWT");
  }
  auto header = decodeObject(compact.substr(0, first), "token header");
  if (!header) return Fail(header.error());
  auto payload = decodeObject(compact.substr(first + 1, second - first - 1), "token payload");
  if (!payload) return Fail(payload.error());

  Token token;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->second.IsString() || alg->second.AsString().empty()) {
    return Fail("token has no algorithm");
  }
  token.alg = alg->second.AsString();
  if (token.alg == "none") return Fail("token is not signed");
  if (header->count("crit") != 0) return Fail("token has critical header extensions");
  if (auto kid = header->find("kid"); kid != header->end()) {
    if (!kid->second.IsString()) return Fail("token key id is not a string");
    token.kid = kid->second.AsString();
  }
  auto signature = Base64UrlDecode(compact.substr(second + 1));
  if (!signature) return Fail("token signature is not base64url");
  if (signature->empty()) return Fail("token is not signed");
  token.signature = std::move(*signature);
  token.signing_input = compact.substr(0, second);
  token.claims = std::move(*payload);
  return token;
}

}  // namespace pelk::auth
