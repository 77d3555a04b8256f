// Test keys and tokens signed with them, through OpenSSL's signing side (the
// gateway only ever verifies).  The end-to-end tests mint their tokens with
// an independent JOSE implementation instead.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>

#include "json/json.h"
#include "json/value.h"

namespace pelk::testing {

inline std::string Base64Url(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// A key pair of one kind: "RSA" (2048 bits unless given), "P-256", "P-384", "Ed25519".
class TestKey {
 public:
  explicit TestKey(const std::string& kind, int rsa_bits = 2048) : kind_(kind) {
    if (kind == "RSA") {
      pkey_ = EVP_RSA_gen(static_cast<unsigned>(rsa_bits));
    } else if (kind == "Ed25519") {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    } else {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind == "P-256" ? "P-256" : "P-384");
    }
  }
  ~TestKey() { EVP_PKEY_free(pkey_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  // The public JWK, with `kid` when given.
  Map Jwk(const std::string& kid = "") const {
    Map jwk;
    if (!kid.empty()) jwk["kid"] = Value(kid);
    if (kind_ == "RSA") {
      jwk["kty"] = Value("RSA");
      jwk["n"] = Value(Base64Url(bignum(OSSL_PKEY_PARAM_RSA_N)));
      jwk["e"] = Value(Base64Url(bignum(OSSL_PKEY_PARAM_RSA_E)));
    } else if (kind_ == "Ed25519") {
      jwk["kty"] = Value("OKP");
      jwk["crv"] = Value("Ed25519");
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(pkey_, raw, &len);
      jwk["x"] = Value(Base64Url(std::string(reinterpret_cast<char*>(raw), len)));
    } else {
      jwk["kty"] = Value("EC");
      jwk["crv"] = Value(kind_);
      size_t size = kind_ == "P-256" ? 32 : 48;
      jwk["x"] = Value(Base64Url(padded(bignum(OSSL_PKEY_PARAM_EC_PUB_X), size)));
      jwk["y"] = Value(Base64Url(padded(bignum(OSSL_PKEY_PARAM_EC_PUB_Y), size)));
    }
    return jwk;
  }

  // The JWS signature of `input` under `alg`, in the form JWS writes it.
  std::string Sign(const std::string& alg, std::string_view input) const {
    const EVP_MD* md = nullptr;
    if (alg != "EdDSA") {
      std::string bits = alg.substr(2);
      md = bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : EVP_sha512();
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey_);
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (!alg.starts_with("ES")) return sig;
    // DER to the fixed-size r||s of JWS.
    size_t size = alg == "ES256" ? 32 : 48;
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string out(2 * size, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data()) + size, static_cast<int>(size));
    ECDSA_SIG_free(es);
    return out;
  }

 private:
  std::string bignum(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_, name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  static std::string padded(std::string s, size_t size) { return std::string(size - s.size(), '\0') + s; }

  std::string kind_;
  EVP_PKEY* pkey_ = nullptr;
};

// The `n`th key of a kind, made once per test program: RSA keys take
// seconds to make on a busy machine.
inline const TestKey& SharedKey(const std::string& kind, int n = 0) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<TestKey>> keys;
  auto& key = keys[{kind, n}];
  if (!key) key = std::make_unique<TestKey>(kind);
  return *key;
}

inline std::string HmacSign(const std::string& alg, const std::string& secret, std::string_view input) {
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = sizeof out;
  EVP_Q_mac(nullptr, "HMAC", nullptr, EVP_MD_get0_name(md), nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// "header.payload" of a token: the part its signature covers.
inline std::string SigningInput(const Map& header, const Map& claims) {
  return Base64Url(*json::Marshal(Value(header))) + "." + Base64Url(*json::Marshal(Value(claims)));
}

// A token signed by `key` (nullptr: by `secret`) under `alg`, with `kid` in
// its header when given.
inline std::string MakeToken(const std::string& alg, const TestKey* key, const std::string& secret, const Map& claims,
                             const std::string& kid = "") {
  Map header{{"alg", Value(alg)}, {"typ", Value("JWT")}};
  if (!kid.empty()) header["kid"] = Value(kid);
  std::string input = SigningInput(header, claims);
  std::string sig = key != nullptr ? key->Sign(alg, input) : HmacSign(alg, secret, input);
  return input + "." + Base64Url(sig);
}

}  // namespace pelk::testing
