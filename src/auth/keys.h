// Verification keys: an HMAC secret or a public key (RSA of at least 2048
// bits, EC on P-256 or P-384, Ed25519 or Ed448).  Each key verifies only the
// algorithms made for its kind (and, when its JWK names one, only that one),
// so a token cannot choose how it is checked: "none" has no key, and an HS
// token never meets a public key used as a secret.  The signatures
// themselves are OpenSSL's.
//
// Keys and key sets are immutable once built: share them between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "misc/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace pelk::auth {

enum class Alg { kHS256, kHS384, kHS512, kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384, kEdDSA };

// The algorithm of a JWS "alg" name; nullopt for any other name ("none" included).
std::optional<Alg> AlgByName(std::string_view name);
std::string_view AlgName(Alg alg);

class Key {
 public:
  enum class Kind { kSecret, kRsa, kP256, kP384, kEdwards };

  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // An HMAC secret; refused when shorter than HS256's 32 bytes.  It serves
  // the HS algorithms its length is enough for (48 bytes HS384, 64 HS512).
  static Result<std::shared_ptr<const Key>> Secret(std::string secret, std::string kid = {});
  // A PEM public key ("-----BEGIN PUBLIC KEY-----").
  static Result<std::shared_ptr<const Key>> FromPem(std::string_view pem);
  // A JWK (RFC 7517) of kty "RSA", "EC", "OKP", or "oct" when `allow_secret`;
  // refused when its "use" is not "sig", its "key_ops" lack "verify", or its
  // "alg" is one this key cannot serve.  Only the public members are read.
  static Result<std::shared_ptr<const Key>> FromJwk(const Map& jwk, bool allow_secret);

  Kind kind() const { return kind_; }
  // The key's id; "" when it has none.
  const std::string& Kid() const { return kid_; }
  // Whether this key may check a token signed with `alg`.
  bool Accepts(Alg alg) const;
  // Whether `signature` is this key's signature of `input` under `alg`;
  // false, without trying, when the key does not accept `alg`.
  bool Verify(Alg alg, std::string_view input, std::string_view signature) const;

 private:
  Key(Kind kind, std::string kid) : kind_(kind), kid_(std::move(kid)) {}
  static Result<std::shared_ptr<const Key>> fromPkey(evp_pkey_st* pkey, std::string kid);

  Kind kind_;
  std::string kid_;
  std::optional<Alg> only_;  // the JWK's "alg"
  std::string secret_;
  evp_pkey_st* pkey_ = nullptr;  // owned
};

// The keys of one source, tried by their ids.
struct KeySet {
  std::vector<std::shared_ptr<const Key>> keys;

  // The keys that may check a token of `alg` that names `kid`: those with
  // that id and those without any id; every key accepting `alg` when the
  // token names none.
  std::vector<const Key*> Candidates(Alg alg, const std::optional<std::string>& kid) const;
  // Whether some key accepts `alg` at all.
  bool Serves(Alg alg) const;
};

// The most keys a document may bring: a token without a key id is tried
// with each, so the count bounds what one bad token costs.
inline constexpr size_t kMaxKeys = 32;

// A PEM public key, a JWKS document ({"keys": [...]}) or a single JWK.
// JWKS entries that cannot serve (another "use", an unknown "kty", too weak,
// "oct" without `allow_secret`) are left out and their reasons appended to
// `skipped`; a text with no usable key fails.
Result<KeySet> ParseKeys(std::string_view text, bool allow_secret, std::vector<std::string>* skipped);

}  // namespace pelk::auth
