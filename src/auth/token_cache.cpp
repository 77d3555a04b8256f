#include "auth/token_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace pelk::auth {

size_t TokenCache::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data() + 8, sizeof h);
  return h;
}

TokenCache::TokenCache(size_t capacity) : per_shard_(std::max<size_t>(1, capacity / kShards)) {}

TokenCache::Digest TokenCache::digestOf(std::string_view token) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), d.data(), &len, sha256, nullptr);
  return d;
}

std::shared_ptr<const http::Caller> TokenCache::Get(std::string_view token, uint64_t generation, int64_t now) const {
  Digest d = digestOf(token);
  Shard& shard = shardOf(d);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(d);
  if (it == shard.entries.end() || it->second.generation != generation || now > it->second.expires) return nullptr;
  return it->second.caller;
}

void TokenCache::Put(std::string_view token, uint64_t generation, int64_t expires,
                     std::shared_ptr<const http::Caller> caller) {
  Digest d = digestOf(token);
  Shard& shard = shardOf(d);
  std::lock_guard lock(shard.mu);
  auto [it, added] = shard.entries.insert_or_assign(d, Entry{generation, expires, std::move(caller)});
  if (!added) return;
  shard.order.push_back(d);
  while (shard.entries.size() > per_shard_) {
    shard.entries.erase(shard.order.front());
    shard.order.pop_front();
  }
}

}  // namespace pelk::auth
