// Tokens already verified, so that a client reusing its token costs a
// look-up instead of a signature check.  An entry is found by the SHA-256 of
// the token's text and holds what verifying it gave, until the token expires
// or the key set it was checked with is replaced.
//
// Bounded: at most `capacity` entries, the oldest dropped first, so a client
// sending many tokens cannot grow it.  Safe to share between threads: the
// entries are spread over shards, each with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "http/request.h"

namespace pelk::auth {

class TokenCache {
 public:
  explicit TokenCache(size_t capacity = 16384);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // What verifying `token` gave, when it was verified with the key set of
  // `generation` and stays valid at `now` (Unix seconds); else nullptr.
  std::shared_ptr<const http::Caller> Get(std::string_view token, uint64_t generation, int64_t now) const;
  // Keeps `caller` for `token` until `expires` (Unix seconds, the last
  // second it is valid).
  void Put(std::string_view token, uint64_t generation, int64_t expires, std::shared_ptr<const http::Caller> caller);

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  struct Entry {
    uint64_t generation;
    int64_t expires;
    std::shared_ptr<const http::Caller> caller;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Digest, Entry, DigestHash> entries;
    std::deque<Digest> order;  // insertion order, oldest first
  };
  static constexpr size_t kShards = 16;

  static Digest digestOf(std::string_view token);
  Shard& shardOf(const Digest& d) const { return shards_[d[0] % kShards]; }

  const size_t per_shard_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace pelk::auth
