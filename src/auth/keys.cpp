// Building keys: HMAC secrets, PEM public keys and JWKs, imported through
// OpenSSL's key management so that every public key is checked as OpenSSL
// checks it (an EC point must lie on its curve).

#include "auth/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>

#include <fmt/format.h>

#include "auth/token.h"
#include "json/json.h"

namespace pelk::auth {
namespace {

constexpr size_t kMinSecretBytes = 32;
constexpr int kMinRsaBits = 2048;

// Adapts an OpenSSL free function into a unique_ptr deleter, so each handle below is released on
// every early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A base64url member of a JWK, decoded; fails when absent or malformed.
Result<std::string> binaryMember(const Map& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->second.IsString()) return Fail(fmt::format("JWK member \"{}\" is missing", name));
  auto bytes = Base64UrlDecode(it->second.AsString());
  // An empty decoding counts as malformed too, so "n": "" is refused here rather than inside
  // OpenSSL.
  if (!bytes || bytes->empty()) return Fail(fmt::format("JWK member \"{}\" is not base64url", name));
  return std::move(*bytes);
}

// A string member of a JWK; nullopt when absent.  A member of another type fails.
Result<std::optional<std::string>> textMember(const Map& jwk, const char* name) {
  auto it = jwk.find(name);
  // An absent member gives an empty optional inside a success; only a present non-string fails,
  // for example "kid": 7.
  if (it == jwk.end()) return std::optional<std::string>();
  if (!it->second.IsString()) return Fail(fmt::format("JWK member \"{}\" is not a string", name));
  return std::optional<std::string>(it->second.AsString());
}

// A public key from OSSL_PARAMs of key type `type`.
Result<PkeyPtr> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // Building with EVP_PKEY_PUBLIC_KEY imports the public parameters alone. A failure at any of
  // these steps gives the same message.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Fail(fmt::format("not a valid {} public key", type));
  }
  PkeyPtr pkey(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // EVP_PKEY_public_check runs OpenSSL's validation of the public part, such as the EC point lying
  // on its curve; on failure pkey frees the key.
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return Fail(fmt::format("not a valid {} public key", type));
  return pkey;
}

Result<PkeyPtr> rsaFromJwk(const Map& jwk) {
  auto n = binaryMember(jwk, "n");
  if (!n) return Fail(n.error());
  auto e = binaryMember(jwk, "e");
  if (!e) return Fail(e.error());
  // BN_bin2bn reads the decoded bytes as big-endian unsigned numbers. RSA strength is checked
  // later, in kindOf, not here.
  BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail("not a valid RSA public key");
  }
  return fromParams("RSA", bld.get());
}

Result<PkeyPtr> ecFromJwk(const Map& jwk, const std::string& crv) {
  // This is the coordinate length in bytes for each curve: 32 for P-256, 48 for P-384. Any other
  // crv, including an absent one (""), gives 0 and fails.
  size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 0;
  if (size == 0) return Fail(fmt::format("unsupported EC curve {}", json::Quote(crv)));
  auto x = binaryMember(jwk, "x");
  if (!x) return Fail(x.error());
  auto y = binaryMember(jwk, "y");
  if (!y) return Fail(y.error());
  // Exact lengths are required, so a coordinate whose leading zero byte was dropped is refused
  // rather than padded.
  if (x->size() != size || y->size() != size) return Fail("EC coordinates do not fit the curve");
  // This is the uncompressed point encoding, a 0x04 prefix followed by x and y: 1 + 32 + 32 = 65
  // bytes on P-256.
  std::string point = "\x04" + *x + *y;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Fail("not a valid EC public key");
  }
  return fromParams("EC", bld.get());
}

Result<PkeyPtr> okpFromJwk(const Map& jwk, const std::string& crv) {
  if (crv != "Ed25519" && crv != "Ed448") return Fail(fmt::format("unsupported OKP curve {}", json::Quote(crv)));
  auto x = binaryMember(jwk, "x");
  if (!x) return Fail(x.error());
  // The JWK curve names are mapped to OpenSSL's key type names; the raw import fails when x's
  // length does not fit the curve.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key_ex(nullptr, crv == "Ed25519" ? "ED25519" : "ED448", nullptr,
                                                 reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (raw == nullptr) return Fail(fmt::format("not a valid {} public key", crv));
  return PkeyPtr(raw);
}

// The key kind of an imported public key, checked for strength.
Result<Key::Kind> kindOf(EVP_PKEY* pkey) {
  // EVP_PKEY_get_bits gives the modulus size, so a 1024-bit key fails here even when it came from
  // a well-formed PEM.
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    if (EVP_PKEY_get_bits(pkey) < kMinRsaBits) return Fail(fmt::format("RSA key shorter than {} bits", kMinRsaBits));
    return Key::Kind::kRsa;
  }
  if (EVP_PKEY_is_a(pkey, "ED25519") || EVP_PKEY_is_a(pkey, "ED448")) return Key::Kind::kEdwards;
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    // Both OpenSSL's group name and the NIST name are accepted; a group name that cannot be read
    // falls through to the failure.
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) > 0) {
      std::string_view g(group);
      if (g == "prime256v1" || g == "P-256") return Key::Kind::kP256;
      if (g == "secp384r1" || g == "P-384") return Key::Kind::kP384;
    }
    return Fail("EC key on an unsupported curve");
  }
  return Fail("unsupported key type");
}

// Whether the members "use" and "key_ops" let the key verify signatures.
Status forSignatures(const Map& jwk) {
  auto use = textMember(jwk, "use");
  if (!use) return Fail(use.error());
  // A "use" of "enc" fails, while an absent "use" passes.
  if (*use && **use != "sig") return Fail(fmt::format("key is for {}", json::Quote(**use)));
  auto ops = jwk.find("key_ops");
  if (ops == jwk.end()) return Ok();
  // A key_ops that is not an array fails, and so does an array without "verify", an empty one
  // included.
  if (ops->second.IsList()) {
    for (const Value& op : ops->second.AsList()) {
      if (op == Value("verify")) return Ok();
    }
  }
  return Fail("key_ops do not include \"verify\"");
}

}  // namespace

Key::~Key() { EVP_PKEY_free(pkey_); }

Result<std::shared_ptr<const Key>> Key::Secret(std::string secret, std::string kid) {
  if (secret.size() < kMinSecretBytes) {
    return Fail(fmt::format("secret shorter than {} bytes", kMinSecretBytes));
  }
  // The constructor is private, so the key is built with new rather than make_shared.
  std::shared_ptr<Key> key(new Key(Kind::kSecret, std::move(kid)));
  key->secret_ = std::move(secret);
  return std::shared_ptr<const Key>(std::move(key));
}

Result<std::shared_ptr<const Key>> Key::fromPkey(EVP_PKEY* pkey, std::string kid) {
  // Ownership of pkey passes in here. owned frees it on every failure, and release hands it to the
  // Key only once kindOf has accepted it.
  PkeyPtr owned(pkey);
  auto kind = kindOf(pkey);
  if (!kind) return Fail(kind.error());
  std::shared_ptr<Key> key(new Key(*kind, std::move(kid)));
  key->pkey_ = owned.release();
  return std::shared_ptr<const Key>(std::move(key));
}

Result<std::shared_ptr<const Key>> Key::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Only a "PUBLIC KEY" block is read. The key gets an empty id, so in Candidates it stays in play
  // for any token's kid.
  EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (pkey == nullptr) return Fail("not a PEM public key");
  return fromPkey(pkey, {});
}

Result<std::shared_ptr<const Key>> Key::FromJwk(const Map& jwk, bool allow_secret) {
  // The use and key_ops test comes first, so an encryption key is refused before its type is
  // looked at.
  if (Status s = forSignatures(jwk); !s) return Fail(s.error());
  auto kty = textMember(jwk, "kty");
  if (!kty) return Fail(kty.error());
  auto kid = textMember(jwk, "kid");
  if (!kid) return Fail(kid.error());
  auto alg_name = textMember(jwk, "alg");
  if (!alg_name) return Fail(alg_name.error());
  auto crv = textMember(jwk, "crv");
  if (!crv) return Fail(crv.error());
  std::optional<Alg> only;
  if (*alg_name) {
    only = AlgByName(**alg_name);
    if (!only) return Fail(fmt::format("unsupported algorithm {}", json::Quote(**alg_name)));
  }

  // The result starts as a failure, so a JWK without "kty" ends with "unsupported key type".
  Result<std::shared_ptr<const Key>> key = Fail("unsupported key type");
  const std::string type = kty->value_or("");
  if (type == "oct") {
    if (!allow_secret) return Fail("secret keys are taken only from a key file");
    auto k = binaryMember(jwk, "k");
    if (!k) return Fail(k.error());
    // An "oct" key keeps its id, and Secret applies the same minimum length as a configured
    // secret.
    key = Secret(std::move(*k), kid->value_or(""));
  } else if (type == "RSA" || type == "EC" || type == "OKP") {
    Result<PkeyPtr> pkey = type == "RSA" ? rsaFromJwk(jwk)
                           : type == "EC" ? ecFromJwk(jwk, crv->value_or(""))
                                          : okpFromJwk(jwk, crv->value_or(""));
    if (!pkey) return Fail(pkey.error());
    // release hands the key to fromPkey, which owns it from then on, whether it succeeds or fails.
    key = fromPkey(pkey->release(), kid->value_or(""));
  } else if (!type.empty()) {
    return Fail(fmt::format("unsupported key type {}", json::Quote(type)));
  }
  if (!key) return key;
  if (only) {
    // The key was created in this call and is not yet shared elsewhere, so casting away const to
    // pin its algorithm stays within this function.
    auto pinned = std::const_pointer_cast<Key>(*key);
    pinned->only_ = only;
    // Accepts is asked after only_ is set, so the named algorithm must also fit the key's kind; an
    // RSA key whose "alg" is ES256 fails.
    if (!pinned->Accepts(*only)) return Fail(fmt::format("key cannot serve {}", AlgName(*only)));
  }
  return key;
}

std::vector<const Key*> KeySet::Candidates(Alg alg, const std::optional<std::string>& kid) const {
  std::vector<const Key*> out;
  for (const auto& key : keys) {
    if (!key->Accepts(alg)) continue;
    // A key without an id stays a candidate for any kid the token names, and a token naming no kid
    // gets every key that accepts alg.
    if (kid && !key->Kid().empty() && key->Kid() != *kid) continue;
    out.push_back(key.get());
  }
  return out;
}

bool KeySet::Serves(Alg alg) const {
  return std::any_of(keys.begin(), keys.end(), [alg](const auto& k) { return k->Accepts(alg); });
}

Result<KeySet> ParseKeys(std::string_view text, bool allow_secret, std::vector<std::string>* skipped) {
  // Leading whitespace is skipped only to detect a PEM; FromPem still receives the whole text.
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail("no key in an empty text");
  KeySet set;
  if (text.substr(start).starts_with("-----BEGIN")) {
    auto key = Key::FromPem(text);
    if (!key) return Fail(key.error());
    set.keys.push_back(std::move(*key));
    return set;
  }
  auto doc = json::Parse(text);
  if (!doc || !doc->IsMap()) return Fail("neither a PEM public key nor a JSON object");
  List single;
  const List* entries = nullptr;
  // An object with "keys" is read as a JWKS, and any other object as a single JWK.
  if (auto it = doc->AsMap().find("keys"); it != doc->AsMap().end()) {
    if (!it->second.IsList()) return Fail("\"keys\" is not an array");
    entries = &it->second.AsList();
  } else {
    single.push_back(*doc);
    entries = &single;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const Value& entry = (*entries)[i];
    Result<std::shared_ptr<const Key>> key = entry.IsMap() ? Key::FromJwk(entry.AsMap(), allow_secret)
                                                           : Result<std::shared_ptr<const Key>>(Fail("not an object"));
    // The cap counts accepted keys only. Entries refused for other reasons use up none of the
    // kMaxKeys slots, and each usable key past the cap is reported as skipped.
    if (key && set.keys.size() >= kMaxKeys) key = Fail(fmt::format("more than {} keys", kMaxKeys));
    if (!key) {
      // Reasons are numbered from 1 in document order, for example "key 3: RSA key shorter than
      // 2048 bits".
      if (skipped != nullptr) skipped->push_back(fmt::format("key {}: {}", i + 1, key.error().Text()));
      continue;
    }
    set.keys.push_back(std::move(*key));
  }
  // A document whose every entry was skipped fails as well, and the reasons for skipping them have
  // already been appended.
  if (set.keys.empty()) return Fail("no usable key");
  return set;
}

}  // namespace pelk::auth
