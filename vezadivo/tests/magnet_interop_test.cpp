// A magnet link resolved from a real seeder (Debian's python3-libtorrent) on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lt_process.hpp"
#include "net_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/magnet_resolve.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Upper limit for each of the two waits on a future below, so a session start or a resolve that
// stalls ends in a failed assertion.
constexpr auto kMagnetPatience = std::chrono::seconds(20);

TEST(MagnetInterop, resolves_a_magnet_link_from_a_libtorrent_seeder) {
  if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  // The process id keeps runs that overlap in time in separate directories. The removal that
  // follows clears what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("magnet-interop-{}", ::getpid());
  std::filesystem::remove_all(dir);
  lt_test::ChildProcess seeder;
  ASSERT_TRUE(seeder.start({lt_test::kPython, lt_test::script_path("lt_seeder.py").string(), (dir / "seed").string(),
                            "60"}));
  // The port and the info hash used below both come from this line, so nothing can be resolved
  // until it has been read and parsed.
  const auto line = seeder.read_line(std::chrono::seconds(15));
  ASSERT_TRUE(line) << "the seeder did not come up";
  const auto ready = lt_test::parse_ready_line(*line);
  ASSERT_TRUE(ready) << *line;

  core::Runtime runtime(2, 2);
  SessionSettings settings;
  // With this set and announce false in the request, the address in initial_peers is the one peer
  // source the test supplies.
  settings.dht_disabled = true;
  auto started = asio::co_spawn(runtime.executor(),
                                new_session_boxed(SessionRuntime::of(runtime), dir / "downloads", std::move(settings)),
                                asio::use_future);
  ASSERT_EQ(started.wait_for(kMagnetPatience), std::future_status::ready);
  auto session = started.get();
  ASSERT_TRUE(session) << session.error().chain_text();

  const tcp::endpoint seeder_addr(asio::ip::make_address("127.0.0.1"), ready->port);
  MagnetResolveRequest request{.info_hash = ready->info_hash, .announce = false, .initial_peers = {seeder_addr}};
  // The strand keeps the coroutine's handlers from overlapping, whatever number of threads serves
  // the executor. as_optional adds an outer layer to the result, which is why two assertions
  // follow: one for the optional, one for the result inside it.
  auto resolving = asio::co_spawn(asio::make_strand(runtime.executor()),
                                  testing::as_optional(resolve_magnet_metadata(*session, std::move(request))),
                                  asio::use_future);
  ASSERT_EQ(resolving.wait_for(kMagnetPatience), std::future_status::ready);
  auto resolved = resolving.get();
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(*resolved) << (*resolved).error().chain_text();

  const ResolvedMagnet& magnet = **resolved;
  core::HashId20 fetched_hash;
  // Hashed again here from the returned bytes, so the check does not rest on the resolver's own
  // verification.
  fetched_hash.bytes = sha1::sha1_of(*magnet.metadata.info_bytes);
  EXPECT_EQ(fetched_hash, ready->info_hash);
  EXPECT_EQ(magnet.metadata.name, std::optional<std::string>("payload"));
  EXPECT_EQ(magnet.metadata.file_list.size(), 2u);
  EXPECT_EQ(magnet.seen, std::vector<tcp::endpoint>{seeder_addr});
  // No trackers: an empty announce and one empty tier around the fetched info.
  EXPECT_EQ(*magnet.metadata.torrent_bytes,
            "d8:announce0:13:announce-listllee4:info" + *magnet.metadata.info_bytes + "e");

  seeder.stop();
  // Done after the seeder is stopped, since its files are under this directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vezadivo
