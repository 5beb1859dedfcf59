// Sharded concurrent map: its operations, and many threads on few keys.
#include "vezadivo_core/sync/sharded_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vezadivo::core {
namespace {

// Walks two keys through their life on one thread: key 1 is inserted, changed and erased, key 3
// goes only through update, and key 2 stays absent to show what each operation returns then.
TEST(SyncShardedMap, inserts_only_when_absent_and_reads_changes_and_removes_under_the_key) {
  ShardedMap<int, std::string> map(4);
  EXPECT_TRUE(map.insert(1, "a"));
  EXPECT_FALSE(map.insert(1, "b"));
  EXPECT_EQ(map.get(1), "a");
  EXPECT_EQ(map.get(2), std::nullopt);
  EXPECT_TRUE(map.contains(1));

  EXPECT_TRUE(map.modify(1, [](std::string& v) { v += "!"; }));
  EXPECT_FALSE(map.modify(2, [](std::string& v) { v += "!"; }));
  EXPECT_EQ(map.read(1, [](const std::string& v) { return v.size(); }), std::optional<std::size_t>(2));
  EXPECT_EQ(map.read(2, [](const std::string& v) { return v.size(); }), std::nullopt);

  // update sees present or vacant in one step, and may set or remove.
  using Entry = ShardedMap<int, std::string>::Entry;
  // What the callback returns becomes the result of update, so false here says that the key was
  // vacant before set.
  EXPECT_FALSE(map.update(3, [](Entry& e) {
    const bool was = e.present();
    e.set("three");
    return was;
  }));
  EXPECT_EQ(map.get(3), "three");
  map.update(3, [](Entry& e) { e.set(*e.value() + "+"); });
  EXPECT_EQ(map.get(3), "three+");
  map.update(3, [](Entry& e) { e.remove(); });
  EXPECT_FALSE(map.contains(3));
  EXPECT_TRUE(map.update(1, [](Entry& e) { return e.present() && *e.value() == "a!"; }));

  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.erase(1), "a!");
  EXPECT_EQ(map.erase(1), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

TEST(SyncShardedMap, visits_every_entry_once_over_a_power_of_two_of_shards) {
  for (std::size_t asked : {1u, 2u, 5u, 64u}) {
    SCOPED_TRACE(asked);
    ShardedMap<int, int> map(asked);
    // Even a request for one shard must give at least two, and a request for 5 must give 8 or
    // more, as the count is a power of two.
    EXPECT_GE(map.shard_count(), std::max<std::size_t>(2, asked));
    // A single set bit is what makes a number a power of two.
    EXPECT_EQ(std::popcount(map.shard_count()), 1);
    for (int i = 0; i < 500; ++i) map.insert(i, i * 2);
    std::map<int, int> seen;
    // emplace reports false for a key already seen, so a double visit fails at once.
    map.for_each([&](int k, int v) { EXPECT_TRUE(seen.emplace(k, v).second); });
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen[499], 998);
  }
  EXPECT_EQ(std::popcount(ShardedMap<int, int>::default_shard_count()), 1);
}

TEST(SyncShardedMap, threads_hammering_few_keys_lose_no_update) {
  constexpr int kThreads = 4;
  constexpr int kOps = 20000;
  constexpr int kShared = 16;
  ShardedMap<int, long> map(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&map, t] {
        for (int i = 0; i < kOps; ++i) {
          // Reading and writing happen inside one update call; a separate get and insert would let
          // two threads store the same sum and lose an increment.
          map.update(i % kShared, [](ShardedMap<int, long>::Entry& e) { e.set(e.present() ? *e.value() + 1 : 1); });
          // A key of this thread's own comes and goes; readers walk meanwhile.
          const int own = 1000 + t;
          // No other thread uses this key, so the results are exact: pass 6 inserts 6 and pass 7
          // must erase 6.
          if (i % 2 == 0) {
            EXPECT_TRUE(map.insert(own, i));
          } else {
            EXPECT_EQ(map.erase(own), i - 1);
          }
          if (i % 500 == 0) {
            long sum = 0;
            map.for_each([&](int k, long v) { sum += k < kShared ? v : 0; });
            // This thread has already raised a shared key in this pass, and shared keys are not
            // removed, so the sum must be positive.
            EXPECT_GT(sum, 0);
            EXPECT_GE(map.size(), static_cast<std::size_t>(1));
          }
        }
      });
    }
  }
  long total = 0;
  map.for_each([&](int, long v) { total += v; });
  // The inner scope has joined the threads, so the total is final: 4 threads times 20000 updates
  // make 80000.
  EXPECT_EQ(total, static_cast<long>(kThreads) * kOps);
  // The last pass, 19999, is odd and erases the thread's own key, so just the 16 shared ones
  // remain.
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kShared));
}

}  // namespace
}  // namespace vezadivo::core
