// A keyed store guarded by a reader/writer lock.
//
// Look-ups take the read side; ReplaceAll swaps in a whole new map under the
// write side, so readers see either the old or the new content, never a
// mixture.  Values are shared read-only once stored.  Watchers hear of every
// replacement.  Safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace pelk::cache {

template <typename V>
class Cache {
 public:
  using Map = std::map<std::string, V, std::less<>>;

  Cache() : data_(std::make_shared<const Map>()) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value under `key`, or nullptr.  The pointer stays valid after a replacement.
  std::shared_ptr<const V> Get(std::string_view key) const {
    std::shared_ptr<const Map> snap = Snapshot();
    auto it = snap->find(key);
    if (it == snap->end()) return nullptr;
    return std::shared_ptr<const V>(snap, &it->second);
  }

  // All values, in key order.
  std::vector<V> GetAll() const {
    std::shared_ptr<const Map> snap = Snapshot();
    std::vector<V> out;
    out.reserve(snap->size());
    for (const auto& [k, v] : *snap) out.push_back(v);
    return out;
  }

  // The whole content as one consistent snapshot.
  std::shared_ptr<const Map> Snapshot() const {
    std::shared_lock lock(mu_);
    return data_;
  }

  // Replaces the whole content; the map is built before the lock is taken.
  // Then the watchers run, on this thread, with no lock held.
  void ReplaceAll(Map data) {
    auto fresh = std::make_shared<const Map>(std::move(data));
    {
      std::unique_lock lock(mu_);
      data_.swap(fresh);
    }
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard lock(watchMu_);
      watchers = watchers_;
    }
    for (const auto& w : watchers) w();
  }

  // Calls `watcher` after every later ReplaceAll, on the replacing thread.
  // Concurrent replacements may run it concurrently.  Watchers stay for the
  // cache's life: one that can outlive what it refers to must check it.
  void OnReplace(std::function<void()> watcher) {
    std::lock_guard lock(watchMu_);
    watchers_.push_back(std::move(watcher));
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Map> data_;
  std::mutex watchMu_;
  std::vector<std::function<void()>> watchers_;
};

}  // namespace pelk::cache
