// Our DHT node among three python3-libtorrent DHT nodes on loopback: bootstrapped from one of them,
// it learns the others into its routing table, and answers their queries well enough that they
// take it into theirs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shared_mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lt_process.hpp"
#include "poll.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


std::set<std::string> table_addresses(const DhtState& node) {
  std::set<std::string> out;
  std::shared_lock lock(node.routing_table_lock);
  routing_table_for_each_node(node.routing_table, [&](const RoutingTableNode& n) { out.insert(core::endpoint_text(n.addr)); });
  return out;
}

TEST(DhtInterop, a_node_bootstrapped_from_one_libtorrent_node_learns_the_others_and_serves_them) {
  if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  lt_test::ChildProcess nodes;
  ASSERT_TRUE(nodes.start({lt_test::kPython, lt_test::script_path("lt_dht_nodes.py").string(), "60"}));
  std::vector<std::string> addrs;
  for (int i = 0; i < 100 && addrs.empty(); ++i) {
    const auto line = nodes.read_line(20s);
    ASSERT_TRUE(line) << "the libtorrent nodes did not come up";
    addrs = lt_test::words_after(*line, "ready ");
  }
  ASSERT_EQ(addrs.size(), 3u);

  core::Runtime runtime(2, 2);
  core::CancellationToken token;
  DhtStartOptions options;
  options.listen_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  options.routers = std::vector<std::string>{addrs[0]};
  options.cancellation_token = token;
  auto started = asio::co_spawn(runtime.executor(), dht_start(runtime.executor(), std::move(options)), asio::use_future);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  auto node = started.get();
  ASSERT_TRUE(node) << node.error().chain_text();

  // The bootstrap's find_node lookup learns the two nodes the router knows.
  EXPECT_TRUE(test_support::poll_until([&] {
    const auto known = table_addresses(**node);
    return known.contains(addrs[1]) && known.contains(addrs[2]);
  }, 30s)) << fmt::format("{}", fmt::join(table_addresses(**node), " "));

  // They ping and ask us, and take us into their tables once we answer: a fourth node for one of them.
  bool taken_in = false;
  for (int i = 0; i < 300 && !taken_in; ++i) {
    const auto line = nodes.read_line(20s);
    ASSERT_TRUE(line);
    for (const auto& size : lt_test::words_after(*line, "nodes ")) taken_in |= size == "3";
  }
  EXPECT_TRUE(taken_in);
  token.cancel();
  nodes.stop();
}

}  // namespace
}  // namespace vezadivo::dht
