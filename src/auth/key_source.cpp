/*
 * Implements both key sources. fixedKeys hands out one snapshot for its whole life. JwksSource
 * fetches through its Fetch function, parses with ParseKeys while refusing secret keys, and
 * publishes a new snapshot under mu_ when the document text changed. A background jthread reloads
 * every interval_. RefreshUnknownKid reloads on demand at most once per cooldown_, and concurrent
 * callers wait on cv_ for the fetch in flight instead of starting another.
 */
#include "auth/key_source.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace pelk::auth {
namespace {

class fixedKeys final : public KeySource {
 public:
  // The generation stays 1, so a caller comparing generations never sees this set change.
  explicit fixedKeys(KeySet keys) : snapshot_{std::make_shared<const KeySet>(std::move(keys)), 1} {}
  Snapshot Current() const override { return snapshot_; }
  Refresh RefreshUnknownKid(bool) override { return Refresh::kNo; }

 private:
  const Snapshot snapshot_;
};

}  // namespace

std::unique_ptr<KeySource> FixedKeys(KeySet keys) { return std::make_unique<fixedKeys>(std::move(keys)); }

JwksSource::JwksSource(Fetch fetch, std::string url, std::chrono::seconds interval, std::chrono::seconds cooldown)
    : fetch_(std::move(fetch)), url_(std::move(url)), interval_(interval), cooldown_(cooldown) {}

Result<std::unique_ptr<JwksSource>> JwksSource::Start(Fetch fetch, std::string url, std::chrono::seconds interval,
                                                      std::chrono::seconds cooldown) {
  std::unique_ptr<JwksSource> src(new JwksSource(std::move(fetch), std::move(url), interval, cooldown));
  if (Status s = src->load(); !s) return Fail(s.error());
  // The refresh thread starts only after the first load succeeded; the destructor stops and joins
  // it before any member it uses is destroyed.
  src->refresher_ = std::jthread([self = src.get()](std::stop_token stop) { self->refreshLoop(stop); });
  return src;
}

JwksSource::~JwksSource() {
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
}

JwksSource::Snapshot JwksSource::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status JwksSource::load() {
  auto text = fetch_();
  if (!text) return Fail(Error::Wrap(fmt::format("fetch JWKS from {}", url_), text.error()));
  {
    std::lock_guard lock(mu_);
    // Identical text leaves the snapshot and its generation alone, so a periodic refresh of an
    // unchanged document costs no parsing.
    if (current_.keys && *text == text_) return Ok();
  }
  std::vector<std::string> skipped;
  auto keys = ParseKeys(*text, false, &skipped);
  if (!keys) return Fail(Error::Wrap(fmt::format("read JWKS from {}", url_), keys.error()));
  for (const std::string& why : skipped) logger::Warn("JWKS key left out", {{"url", url_}, {"reason", why}});
  size_t count = keys->keys.size();
  {
    std::lock_guard lock(mu_);
    // The lock is held only for the swap, not while fetching or parsing, so Current never waits on
    // the network.
    current_ = Snapshot{std::make_shared<const KeySet>(std::move(*keys)), current_.generation + 1};
    text_ = std::move(*text);
  }
  logger::Info("JWKS loaded", {{"url", url_}, {"keys", std::to_string(count)}});
  return Ok();
}

void JwksSource::refreshLoop(std::stop_token stop) {
  std::mutex sleep_mu;
  std::condition_variable_any sleep;
  while (true) {
    {
      std::unique_lock lock(sleep_mu);
      // With a stop token, wait_for returns the predicate's value, which here is always false. It
      // therefore wakes after interval_ or on a stop request, and stop_requested tells the two
      // apart.
      if (sleep.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) return;
    }
    if (Status s = load(); !s) {
      logger::Warn("JWKS refresh failed, keeping the keys there were", {{"url", url_}, {"error", s.error().Text()}});
    }
  }
}

KeySource::Refresh JwksSource::RefreshUnknownKid(bool may_wait) {
  std::unique_lock lock(mu_);
  if (fetching_) {
    if (!may_wait) return Refresh::kWait;
    // Waiters share the running fetch and get kRefreshed even when it failed; they then look again
    // at whatever keys there are.
    cv_.wait(lock, [this] { return !fetching_; });
    return Refresh::kRefreshed;
  }
  const Clock::time_point now = Clock::now();
  // With a 30 s cooldown, an unknown kid at t=0 fetches, another at t=10 gets kNo, and one at t=31
  // fetches again.
  if (last_on_demand_ && now - *last_on_demand_ < cooldown_) return Refresh::kNo;
  if (!may_wait) return Refresh::kWait;
  // The time is recorded before fetching, so a failed fetch also starts the cooldown.
  last_on_demand_ = now;
  fetching_ = true;
  lock.unlock();
  Status s = load();
  if (!s) logger::Warn("JWKS refresh for an unknown key id failed", {{"url", url_}, {"error", s.error().Text()}});
  lock.lock();
  // The flag is cleared only with the lock held again, and every waiter is woken so each returns
  // kRefreshed.
  fetching_ = false;
  cv_.notify_all();
  return Refresh::kRefreshed;
}

}  // namespace pelk::auth
