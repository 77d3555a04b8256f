// Where the verification keys come from: fixed keys (a secret or a key
// file), or a JWKS document fetched over HTTPS and refreshed while the
// process runs.  Safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "auth/keys.h"
#include "misc/result.h"

namespace pelk::auth {

class KeySource {
 public:
  enum class Refresh { kRefreshed, kNo, kWait };
  struct Snapshot {
    std::shared_ptr<const KeySet> keys;
    uint64_t generation = 0;  // changes whenever the set is replaced
  };

  virtual ~KeySource() = default;
  virtual Snapshot Current() const = 0;
  // Asked when a token names a key id no current key has.  kRefreshed: the
  // keys were fetched again (or another caller's fetch just ended): look
  // again.  kNo: there is nothing to fetch, or it was fetched too recently.
  // kWait, only when `may_wait` is false: a fetch is due and the caller
  // must ask again where it may wait.
  virtual Refresh RefreshUnknownKid(bool may_wait) = 0;
};

// Keys that never change.
std::unique_ptr<KeySource> FixedKeys(KeySet keys);

// The text at `url`, fetched over HTTPS trusting `ca_file` (empty: the
// system's roots): https only, redirects included; a status other than 200,
// a body over 1 MiB or more than 10 s fail, with the reason.
Result<std::string> FetchHttps(const std::string& url, const std::string& ca_file);

// A JWKS document at a URL.  Fetched once by Start, then again every
// `interval` on a thread of its own, and when a token names an unknown key
// id, at most once per `cooldown`, so that tokens naming made-up ids cannot
// make the gateway hammer the identity provider.  A failed refresh keeps
// the keys there were and is logged.  Secret ("oct") keys from a URL are
// refused: a document anyone can fetch must not hold a signing secret.
class JwksSource final : public KeySource {
 public:
  using Fetch = std::function<Result<std::string>()>;

  // Fails when the first fetch fails or the document holds no usable key.
  static Result<std::unique_ptr<JwksSource>> Start(Fetch fetch, std::string url, std::chrono::seconds interval,
                                                   std::chrono::seconds cooldown = std::chrono::seconds(30));
  ~JwksSource() override;
  JwksSource(const JwksSource&) = delete;
  JwksSource& operator=(const JwksSource&) = delete;

  Snapshot Current() const override;
  Refresh RefreshUnknownKid(bool may_wait) override;

 private:
  using Clock = std::chrono::steady_clock;
  JwksSource(Fetch fetch, std::string url, std::chrono::seconds interval, std::chrono::seconds cooldown);
  // Fetches and, when the document changed, replaces the keys.
  Status load();
  void refreshLoop(std::stop_token stop);

  const Fetch fetch_;
  const std::string url_;
  const std::chrono::seconds interval_;
  const std::chrono::seconds cooldown_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Snapshot current_;
  std::string text_;  // the document the current keys came from
  bool fetching_ = false;  // an unknown key id's fetch is running
  std::optional<Clock::time_point> last_on_demand_;
  std::jthread refresher_;
};

}  // namespace pelk::auth
