// A hash map split into shards, each under its own read/write lock, for tables many tasks touch at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vezadivo::core {

// Every callback runs under one shard's lock (shared for reads, exclusive otherwise). It must be
// short, must not suspend (no co_await, no blocking I/O) and must not use the same map again, which
// could wait on the lock it already holds. Copy out what is needed and act after it returns.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ShardedMap {
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

 public:
  // One key's place in the map while update holds its shard: a value or vacant.
  class Entry {
   public:
    [[nodiscard]] bool present() const { return it_ != map_.end(); }
    // The value, or nullptr when vacant.
    [[nodiscard]] V* value() { return present() ? &it_->second : nullptr; }
    // Stores the value, replacing what was there.
    V& set(V value) {
      if (present()) {
        it_->second = std::move(value);
      } else {
        it_ = map_.try_emplace(key_, std::move(value)).first;
      }
      return it_->second;
    }
    void remove() {
      if (!present()) return;
      map_.erase(it_);
      it_ = map_.end();
    }

   private:
    friend class ShardedMap;
    Entry(Map& map, const K& key) : map_(map), key_(key), it_(map.find(key)) {}
    Map& map_;
    const K& key_;
    typename Map::iterator it_;
  };

  // A power of two, at least 2: a few shards per hardware thread, so writers rarely meet.
  static std::size_t default_shard_count() {
    const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::bit_ceil(std::max<std::size_t>(2, threads * 4));
  }

  explicit ShardedMap(std::size_t shards = default_shard_count(), Hash hash = Hash())
      : hash_(std::move(hash)),
        shift_(64 - std::countr_zero(std::bit_ceil(std::max<std::size_t>(2, shards)))),
        shards_(std::make_unique<Shard[]>(std::size_t{1} << (64 - shift_))) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  [[nodiscard]] std::size_t shard_count() const { return std::size_t{1} << (64 - shift_); }

  // Inserts when the key is absent; true when it did.
  bool insert(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // A copy of the value.
  [[nodiscard]] std::optional<V> get(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] bool contains(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
  }

  // Calls f(const V&) under the shared lock when the key is present: its result, or nullopt
  // (true/false when f returns nothing).
  template <class F>
  auto read(const K& key, F&& f) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return call_if_found(shard.map, key, std::forward<F>(f));
  }

  // Calls f(V&) under the exclusive lock when the key is present, to change the value in place.
  template <class F>
  auto modify(const K& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return call_if_found(shard.map, key, std::forward<F>(f));
  }

  // Present or vacant, in one step under the exclusive lock: f(Entry&) looks at the key's entry
  // and may set or remove it. Answers f's result.
  template <class F>
  decltype(auto) update(const K& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    Entry entry(shard.map, key);
    return std::invoke(std::forward<F>(f), entry);
  }

  // Removes the key, answering its value.
  std::optional<V> erase(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto node = shard.map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Visits every entry, f(const K&, const V&), one shard at a time under its shared lock. Each
  // shard is seen as it is when visited: not one moment of the whole map.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [key, value] : shards_[i].map) f(key, value);
    }
  }

  // The entry count, summed shard by shard (so, like for_each, not one moment of the whole map).
  [[nodiscard]] std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lock(shards_[i].mutex);
      total += shards_[i].map.size();
    }
    return total;
  }

 private:
  // Shards on their own cache lines, so one shard's lock traffic does not slow its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  template <class Map, class F>
  static auto call_if_found(Map& map, const K& key, F&& f) {
    auto it = map.find(key);
    using R = decltype(std::invoke(std::forward<F>(f), it->second));
    if constexpr (std::is_void_v<R>) {
      if (it == map.end()) return false;
      std::invoke(std::forward<F>(f), it->second);
      return true;
    } else {
      if (it == map.end()) return std::optional<R>();
      return std::optional<R>(std::invoke(std::forward<F>(f), it->second));
    }
  }

  // The top bits of a mixed hash pick the shard; the maps themselves use the low bits, so the two
  // choices stay independent.
  [[nodiscard]] std::size_t shard_index(const K& key) const {
    const std::uint64_t mixed = static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> shift_);
  }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  Hash hash_;
  int shift_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace vezadivo::core
