// Signature checks, all by OpenSSL: HMAC compared in constant time, RSA
// PKCS#1 v1.5 and PSS (salt as long as the hash, as JWS fixes it), ECDSA
// with JWS's fixed-size r||s turned into the DER form OpenSSL reads, and
// EdDSA.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>

#include "auth/keys.h"

namespace pelk::auth {
namespace {

struct AlgInfo {
  Alg alg;
  std::string_view name;
  const char* digest;  // nullptr: EdDSA hashes by itself
};

// info indexes this array by the numeric value of Alg, so each entry must sit at its enum
// position. family also relies on HS, RS and PS each being a contiguous run.
constexpr std::array<AlgInfo, 12> kAlgs = {{
    {Alg::kHS256, "HS256", "SHA256"}, {Alg::kHS384, "HS384", "SHA384"}, {Alg::kHS512, "HS512", "SHA512"},
    {Alg::kRS256, "RS256", "SHA256"}, {Alg::kRS384, "RS384", "SHA384"}, {Alg::kRS512, "RS512", "SHA512"},
    {Alg::kPS256, "PS256", "SHA256"}, {Alg::kPS384, "PS384", "SHA384"}, {Alg::kPS512, "PS512", "SHA512"},
    {Alg::kES256, "ES256", "SHA256"}, {Alg::kES384, "ES384", "SHA384"}, {Alg::kEdDSA, "EdDSA", nullptr},
}};

const AlgInfo& info(Alg alg) { return kAlgs[static_cast<size_t>(alg)]; }

// Digests and the MAC are fetched once: fetching them by name for every
// signature would take OpenSSL's provider lock each time.
const EVP_MD* digest(const char* name) {
  // Function-local statics are initialised once, even when the first callers arrive concurrently,
  // and are never freed here.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  std::string_view n(name);
  // Any name other than SHA256 or SHA384 gets SHA-512.
  return n == "SHA256" ? sha256 : n == "SHA384" ? sha384 : sha512;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool family(Alg alg, Alg first, Alg last) {
  return static_cast<int>(alg) >= static_cast<int>(first) && static_cast<int>(alg) <= static_cast<int>(last);
}

// This is reached only for HS algorithms: Accepts tests the HS family before calling it, so
// EdDSA's null digest never gets here.
size_t hashBytes(Alg alg) {
  std::string_view d(info(alg).digest);
  return d == "SHA256" ? 32 : d == "SHA384" ? 48 : 64;
}

bool verifyHmac(const std::string& secret, Alg alg, std::string_view input, std::string_view signature) {
  // A signature of the wrong length is refused before any MAC is computed; HS256 needs exactly 32
  // bytes.
  if (signature.size() != hashBytes(alg)) return false;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac()), EVP_MAC_CTX_free);
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(info(alg).digest), 0),
      OSSL_PARAM_construct_end(),
  };
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) <= 0 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0 ||
      EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) <= 0 || len != signature.size()) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes first differ.
  return CRYPTO_memcmp(mac, signature.data(), len) == 0;
}

// JWS writes an ECDSA signature as r and s, each padded to the curve's
// size; OpenSSL verifies the DER form.
std::string ecdsaDer(std::string_view raw, size_t coordinate) {
  // An ES256 signature is 64 bytes, r then s at 32 bytes each; an ES384 signature is 96 bytes, at
  // 48 each.
  if (raw.size() != 2 * coordinate) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + coordinate, static_cast<int>(coordinate), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on failure they are freed here;
  // BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  // An empty result tells verifyPublic that the signature was malformed.
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifyPublic(EVP_PKEY* pkey, Alg alg, std::string_view input, std::string_view signature) {
  // der is declared outside the branch because signature is re-pointed at its bytes, which must
  // stay valid until EVP_DigestVerify.
  std::string der;
  if (alg == Alg::kES256 || alg == Alg::kES384) {
    der = ecdsaDer(signature, alg == Alg::kES256 ? 32 : 48);
    if (der.empty()) return false;
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA passes no digest, and the whole input is verified in one call below.
  const EVP_MD* md = info(alg).digest != nullptr ? digest(info(alg).digest) : nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey) <= 0) return false;
  // PSS padding and a salt as long as the digest are set on the context that the init returned,
  // before any data is verified.
  if (family(alg, Alg::kPS256, Alg::kPS512) &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

std::optional<Alg> AlgByName(std::string_view name) {
  // Names are matched exactly, so "hs256" is unknown.
  for (const AlgInfo& a : kAlgs) {
    if (a.name == name) return a.alg;
  }
  return std::nullopt;
}

std::string_view AlgName(Alg alg) { return info(alg).name; }

bool Key::Accepts(Alg alg) const {
  // A key pinned to one algorithm refuses all others before its kind is consulted.
  if (only_ && *only_ != alg) return false;
  switch (kind_) {
    case Kind::kSecret:
      // An HMAC secret shorter than the hash is refused, so HS512 needs a secret of at least 64
      // bytes.
      return family(alg, Alg::kHS256, Alg::kHS512) && secret_.size() >= hashBytes(alg);
    case Kind::kRsa:
      // This range spans RS256 through PS512, so an RSA key serves both padding schemes.
      return family(alg, Alg::kRS256, Alg::kPS512);
    case Kind::kP256:
      return alg == Alg::kES256;
    case Kind::kP384:
      return alg == Alg::kES384;
    case Kind::kEdwards:
      return alg == Alg::kEdDSA;
  }
  return false;
}

bool Key::Verify(Alg alg, std::string_view input, std::string_view signature) const {
  // Because Accepts runs first, verifyHmac and verifyPublic only get algorithms that this key's
  // kind serves.
  if (!Accepts(alg)) return false;
  if (kind_ == Kind::kSecret) return verifyHmac(secret_, alg, input, signature);
  return verifyPublic(pkey_, alg, input, signature);
}

}  // namespace pelk::auth
