/*
 * Caches verification results in shards picked by the hash of the token text. Each shard has its
 * own lock, map, insertion-order queue and byte count. Put evicts from the front of the queue, and
 * Get only reads.
 */
#include "auth/token_cache.h"

#include <algorithm>

namespace pelk::auth {

// The limits are split evenly across shards: the defaults give 1024 entries and 1 MiB of token
// text per shard, and never less than one.
TokenCache::TokenCache(size_t capacity, size_t budget)
    : per_shard_(std::max<size_t>(1, capacity / kShards)), budget_per_shard_(std::max<size_t>(1, budget / kShards)) {}

std::shared_ptr<const http::Caller> TokenCache::Get(std::string_view token, uint64_t generation, int64_t now) const {
  Shard& shard = shardOf(token);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(token);
  if (it == shard.entries.end() || it->second.generation != generation || now > it->second.expires) return nullptr;
  return it->second.caller;
}

void TokenCache::Put(std::string_view token, uint64_t generation, int64_t expires,
                     std::shared_ptr<const http::Caller> caller) {
  Shard& shard = shardOf(token);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.entries.find(token); it != shard.entries.end()) {
    // A repeated token is refreshed in place; its key, place in the order and byte count stay the
    // same.
    it->second = Entry{generation, expires, std::move(caller)};
    return;
  }
  // The order refers to the map's own key, which stays put while the entry lives.
  auto it = shard.entries.emplace(std::string(token), Entry{generation, expires, std::move(caller)}).first;
  shard.order.push_back(it->first);
  shard.bytes += token.size();
  // Keeping at least one entry means a token larger than the byte budget is still cached by
  // itself.
  while (shard.entries.size() > per_shard_ || (shard.bytes > budget_per_shard_ && shard.entries.size() > 1)) {
    auto oldest = shard.entries.find(shard.order.front());
    shard.bytes -= oldest->first.size();
    shard.order.pop_front();
    shard.entries.erase(oldest);
  }
}

}  // namespace pelk::auth
