// Bearer tokens from outside: the input is an Authorization header value.
// Whatever a client sends, parsing refuses anything but a well-formed signed
// token, base64url has one spelling per byte string, and only a token signed
// with one of the keys, under an algorithm that key serves, is accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/gate.h"
#include "auth/signing.h"
#include "auth/token.h"
#include "auth/verifier.h"
#include "json/json.h"

namespace {

using namespace pelk;
using namespace pelk::auth;

// The fixed time of every check, so a seed that passes passes always.
constexpr int64_t kNow = 1'800'000'000;
constexpr const char* kSecret = "fuzz-secret-fuzz-secret-fuzz-secret";
constexpr const char* kJwks =
    R"({"keys":[{"kty":"EC","crv":"P-256","kid":"ec","x":"rf7yNNmZ8N6CF2H7vyC4ohDkNdDkNe-3W73Zxbw0Fmk",)"
    R"("y":"cdy-bbdzPeT_fwqEzCtwQEYj_x_8zTe1G6zv2kNA_HQ"}]})";

const Verifier& verifier() {
  static const Verifier* v = [] {
    KeySet keys = *ParseKeys(kJwks, false, nullptr);
    keys.keys.push_back(*Key::Secret(kSecret, "hs"));
    return new Verifier(pelk::config::JwtSettings{}, FixedKeys(std::move(keys)));
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string_view text = BearerToken(header).value_or(header);

  if (auto bytes = Base64UrlDecode(text); bytes && testing::Base64Url(*bytes) != text) std::abort();

  auto token = ParseToken(text);
  if (token) {
    if (text.size() > kMaxTokenBytes || token->alg == "none" || token->signature.empty()) std::abort();
    if (token->signing_input != text.substr(0, token->signing_input.size())) std::abort();
  }
  Verifier::Verdict v = verifier().Verify(text, true, kNow);
  if (v.outcome == Verifier::Outcome::kValid) {
    if (!token || (token->alg != "HS256" && token->alg != "HS384" && token->alg != "ES256")) std::abort();
    auto claims = json::Parse(v.caller->claims);
    if (!claims || !claims->IsMap()) std::abort();
  } else if (v.outcome == Verifier::Outcome::kInvalid && v.reason.find('"') != std::string::npos) {
    std::abort();  // the reason goes into a quoted WWW-Authenticate parameter
  }
  return 0;
}
