// Tokens already verified, so that a client reusing its token costs a
// look-up instead of a signature check.  An entry holds the token's text and
// what verifying it gave, until the token expires or the key set it was
// checked with is replaced.  Texts are compared whole: a token that merely
// hashes alike never takes another's entry.
//
// Bounded: at most `capacity` entries and `budget` bytes of token text, the
// oldest dropped first, so a client sending many tokens cannot grow it.  Safe
// to share between threads: the entries are spread over shards, each with
// its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.h"

namespace pelk::auth {

class TokenCache {
 public:
  explicit TokenCache(size_t capacity = 16384, size_t budget = 16 << 20);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // What verifying `token` gave, when it was verified with the key set of
  // `generation` and stays valid at `now` (Unix seconds); else nullptr.
  std::shared_ptr<const http::Caller> Get(std::string_view token, uint64_t generation, int64_t now) const;
  // Keeps `caller` for `token` until `expires` (Unix seconds, the last
  // second it is valid).
  void Put(std::string_view token, uint64_t generation, int64_t expires, std::shared_ptr<const http::Caller> caller);

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    uint64_t generation;
    int64_t expires;
    std::shared_ptr<const http::Caller> caller;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
    std::deque<std::string_view> order;  // keys of `entries`, oldest first
    size_t bytes = 0;                    // of the keys
  };
  static constexpr size_t kShards = 16;

  Shard& shardOf(std::string_view token) const { return shards_[TextHash{}(token) % kShards]; }

  const size_t per_shard_;
  const size_t budget_per_shard_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace pelk::auth
