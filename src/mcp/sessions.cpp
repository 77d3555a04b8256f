/*
 * Keeps MCP sessions and the stop sources of running tool calls in two maps under one mutex. Open
 * makes a random id and may evict a session to make room; Touch checks an id against its
 * datasource and the idle time; Close drops a session and asks each call registered under its id
 * to stop. Begin registers a call and returns a Call whose destructor calls end, so a registration
 * lasts as long as its Call object.
 */
#include "mcp/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelk::mcp {
namespace {

// 128 bits from the kernel's random source: ids must not be guessable,
// since knowing one lets a client cancel the session's calls.
Result<std::string> randomId() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom can fill fewer bytes than asked for, or fail with EINTR when a signal arrives, so
  // the loop retries until all 16 bytes are filled; they print as 32 hex digits.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The newline ends the session id, so Close's prefix search for "ab\n" cannot match the calls of a
// session "abc".
std::string callKey(const std::string& session, const std::string& id_key) { return session + "\n" + id_key; }

}  // namespace

Result<std::string> Sessions::Open(const std::string& datasource, const std::string& version) {
  auto id = randomId();
  if (!id) return id;
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Room is made under the lock before the insert, so the new session does not push the store past
  // its capacity.
  makeRoom(now);
  sessions_[*id] = Session{datasource, version, now};
  return id;
}

std::optional<std::string> Sessions::Touch(const std::string& id, const std::string& datasource) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.datasource != datasource) return std::nullopt;
  // An expired session is erased when it is found and is treated as unknown, so the client has to
  // initialize again.
  if (now - it->second.used > idle_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return it->second.version;
}

bool Sessions::Close(const std::string& id, const std::string& datasource) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.datasource != datasource) return false;
  sessions_.erase(it);
  const std::string prefix = id + "\n";
  // Calls are only asked to stop here; each entry stays in calls_ until its Call is destroyed and
  // end removes it.
  for (auto c = calls_.lower_bound(prefix); c != calls_.end() && c->first.compare(0, prefix.size(), prefix) == 0; ++c) {
    c->second->request_stop();
  }
  return true;
}

void Sessions::makeRoom(Clock::time_point now) {
  if (sessions_.size() < capacity_) return;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.used > idle_) {
      it = sessions_.erase(it);
      continue;
    }
    if (oldest == sessions_.end() || it->second.used < oldest->second.used) oldest = it;
    ++it;
  }
  // Expired sessions went first; the least recently used live one is dropped only when that freed
  // no room.
  if (sessions_.size() >= capacity_ && oldest != sessions_.end()) sessions_.erase(oldest);
}

std::unique_ptr<Sessions::Call> Sessions::Begin(const std::string& session, const std::string& id_key) {
  auto stop = std::make_shared<std::stop_source>();
  std::string key = callKey(session, id_key);
  std::lock_guard lock(mu_);
  // On a duplicate key the Call gets an empty key, so its destructor leaves the first call's entry
  // alone, and its own stop source can be reached only through Call::Stop.
  if (!calls_.emplace(key, stop).second) key.clear();
  return std::unique_ptr<Call>(new Call(this, std::move(key), std::move(stop)));
}

bool Sessions::Cancel(const std::string& session, const std::string& id_key) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(callKey(session, id_key));
  if (it == calls_.end()) return false;
  it->second->request_stop();
  return true;
}

void Sessions::end(const std::string& key, const std::shared_ptr<std::stop_source>& stop) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  // Comparing the stop sources makes sure a Call removes only the entry that it registered itself.
  if (it != calls_.end() && it->second == stop) calls_.erase(it);
}

Sessions::Call::~Call() { owner_->end(key_, stop_); }

size_t Sessions::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace pelk::mcp
