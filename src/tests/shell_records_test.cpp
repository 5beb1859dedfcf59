// The pure parts of the commands' records: speeds, remaining time, names, file and peer lists, the
// magnet link and the limit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shell/records.hpp"

namespace orvalstream::shell {
namespace {

// Serves as the largest possible total, so that with zero progress the remaining-time calculation
// runs at the very top of the 64-bit range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds a status in the Live state. The nested live_status has to be emplaced before its speed is
// set. finished follows from progress == total, so (10, 10) is a finished torrent; upload speed
// and peer counters keep their defaults until a test sets them.
vezadivo::TorrentStatus live_status(double download_mib, std::uint64_t progress, std::uint64_t total) {
  vezadivo::TorrentStatus status;
  status.state = vezadivo::StatusState::Live;
  status.progress_bytes = progress;
  status.total_bytes = total;
  status.finished = progress == total;
  status.live_status.emplace();
  status.live_status->download_mib_per_sec = download_mib;
  return status;
}

TEST(ShellRecords, speed_and_remaining_time_follow_the_download_speed) {
  struct Case {
    const char* what;
    double mib_per_sec;
    std::uint64_t progress;
    std::uint64_t total;
    double bps;
    std::optional<std::uint64_t> eta;
  };
  // Speed is MiB/s times 1048576, and the remaining time is missing bytes over speed: 1048576 /
  // 524288 = 2, and 10 / 3 is cut to 3. Exactly 1 B/s gives no time; the speed must lie above it.
  // In the last case 2^64 - 1 becomes 2^64 as a double, and dividing by the next double after 1.0
  // gives 2^64 - 4096, which still fits in 64 bits.
  const std::vector<Case> cases = {
      {"half a MiB/s, one MiB missing", 0.5, 0, 1048576, 524288.0, 2},
      {"exactly 1 B/s", 1.0 / 1048576, 0, 10, 1.0, std::nullopt},
      {"standing still", 0.0, 0, 10, 0.0, std::nullopt},
      {"3 B/s, 10 missing", 3.0 / 1048576, 5, 15, 3.0, 3},
      {"finished", 1.0, 10, 10, 1048576.0, std::nullopt},
      {"all of 2^64 missing, just above 1 B/s", std::nextafter(1.0, 2.0) / 1048576, 0, kU64Max,
       std::nextafter(1.0, 2.0), 18446744073709547520ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto row = make_torrent_summary(1, "x", {}, live_status(c.mib_per_sec, c.progress, c.total));
    // Exact comparison of doubles works here because 1048576 is a power of two: dividing by it in
    // the table and multiplying again changes only the exponent, so no rounding creeps in.
    EXPECT_EQ(row.download_speed_bps, c.bps);
    EXPECT_EQ(row.eta_seconds, c.eta);
  }
  // The arguments are speed, progress and total: 10 missing bytes at 4 B/s take 2.5 seconds,
  // reported as 2.
  EXPECT_EQ(eta_seconds(4.0, 0, 10), 2u) << "truncated toward zero";
}

TEST(ShellRecords, summary_is_written_in_field_order_and_a_torrent_not_live_shows_no_transfer) {
  vezadivo::TorrentStatus paused;
  paused.state = vezadivo::StatusState::Paused;
  paused.progress_bytes = 7;
  paused.total_bytes = 9;
  vezadivo::core::HashId20 hash{};
  // Only the first and last bytes are set, so the expected hex shows both the byte order and the
  // leading zero that 0x01 needs to become "01".
  hash.bytes[0] = 0xab;
  hash.bytes[19] = 0x01;
  const auto row = make_torrent_summary(3, "n", hash, paused);
  // Comparing the dumped text rather than single values also pins the key order, the "0.0" form of
  // the speeds and the null for a missing remaining time. A change to any of these breaks this
  // line.
  EXPECT_EQ(to_json(row).dump(),
            R"({"id":3,"name":"n","info_hash":"ab00000000000000000000000000000000000001","total_bytes":9,)"
            R"("progress_bytes":7,"uploaded_bytes":0,"download_speed_bps":0.0,"upload_speed_bps":0.0,)"
            R"("state":"Paused","finished":false,"live_peers":0,"seen_peers":0,"eta_seconds":null})");

  auto live = live_status(0.5, 0, 1048576);
  live.live_status->upload_mib_per_sec = 0.25;
  live.live_status->counters.live = 2;
  live.live_status->counters.seen = 5;
  const auto json = to_json(make_torrent_summary(4, "n", hash, live));
  // 0.25 MiB/s is 262144 B/s. The dump is compared as text because a numeric comparison would not
  // notice the speed turning into an integer without ".0".
  EXPECT_EQ(json["upload_speed_bps"].dump(), "262144.0");
  EXPECT_EQ(json["live_peers"], 2);
  EXPECT_EQ(json["seen_peers"], 5);
}

TEST(ShellRecords, a_speed_that_is_not_finite_is_null) {
  // JSON has no notation for NaN or infinity, so such speeds have to become null before they are
  // written.
  EXPECT_TRUE(speed_json(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(speed_json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(speed_json(3.0).dump(), "3.0");
}

TEST(ShellRecords, names_for_missing_metadata_and_a_missing_name) {
  // A null pointer means there is no metadata yet, while a pointer to an empty optional means the
  // metadata carries no name. The summary shows the same text for both; the details view tells
  // them apart.
  EXPECT_EQ(summary_name(nullptr), "(metadata pending)");
  EXPECT_EQ(details_name(nullptr), "(metadata pending)");
  const std::optional<std::string> unnamed;
  EXPECT_EQ(summary_name(&unnamed), "(metadata pending)");
  EXPECT_EQ(details_name(&unnamed), "(uten navn)");
  const std::optional<std::string> named = "film";
  EXPECT_EQ(summary_name(&named), "film");
  EXPECT_EQ(details_name(&named), "film");
}

TEST(ShellRecords, files_join_their_components_and_lack_progress_past_the_list) {
  std::vector<vezadivo::core::FileDetails> files(3);
  files[0].relative_filename = std::filesystem::path("a") / "b" / "c.bin";
  files[0].length = 10;
  files[1].relative_filename = "d.bin";
  files[1].length = 20;
  files[2].relative_filename = "e.bin";
  files[2].length = 30;
  // Two progress values for three files: entries are matched by index, and the third file falls
  // back to 0 instead of reading past the end of the list.
  const std::vector<std::uint64_t> progress = {4, 20};
  const auto entries = collect_file_entries(files, progress);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(to_json(entries[0]).dump(), R"({"name":"a/b/c.bin","length":10,"downloaded":4})");
  EXPECT_EQ(entries[1].downloaded, 20u);
  EXPECT_EQ(entries[2].downloaded, 0u);
}

TEST(ShellRecords, peers_come_most_verified_first_and_ties_keep_their_order) {
  // Two groups of equal counts are interleaved on purpose: c, d and f share 16384, a and e share
  // 0. The expected order holds only if the sort is stable as well as descending.
  std::vector<TorrentPeerEntry> peers = {{"a:1", "live", 0},     {"b:1", "live", 32768}, {"c:1", "live", 16384},
                                         {"d:1", "live", 16384}, {"e:1", "live", 0},     {"f:1", "live", 16384}};
  sort_peer_entries(peers);
  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.address);
  EXPECT_EQ(order, (std::vector<std::string>{"b:1", "c:1", "d:1", "f:1", "a:1", "e:1"}));
  EXPECT_EQ(to_json(peers[0]).dump(), R"({"address":"b:1","state":"live","downloaded":32768})");
}

TEST(ShellRecords, peer_entries_carry_the_verified_piece_bytes) {
  vezadivo::PeerSnapshotMap snapshot;
  // The two byte counts differ so that the expected 16384 can only come from the verified pieces,
  // not from the 5 raw bytes received. The map key becomes the address.
  snapshot["10.0.0.1:6881"] = vezadivo::PeerSnapshot{.state_name = "live", .chunk_bytes_received = 5, .verified_piece_bytes = 16384};
  const auto entries = collect_peer_entries(snapshot);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "10.0.0.1:6881");
  EXPECT_EQ(entries[0].state, "live");
  EXPECT_EQ(entries[0].downloaded, 16384u);
}

TEST(ShellRecords, magnet_links) {
  vezadivo::core::HashId20 hash{};
  // Fills the 20 bytes with 0xa0 up to 0xb3, which gives the lower-case hex in the prefix below.
  for (std::size_t i = 0; i < hash.bytes.size(); ++i) hash.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string prefix = "magnet:?xt=urn:btih:a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::vector<std::string> trackers;
    std::string link;
  };
  // Escaping works on bytes with upper-case hex, so the two UTF-8 bytes C3 A6 become %C3%A6.
  // Reserved characters inside a tracker address are escaped too; otherwise its own "?" and "="
  // would mix with the link's parameters. Each tracker gets its own "tr", in the order given.
  const std::vector<Case> cases = {
      {"nothing but the hash", std::nullopt, {}, prefix},
      {"an empty name is left out", "", {}, prefix},
      {"space and slash", "a b/c", {}, prefix + "&dn=a%20b%2Fc"},
      {"two-byte letter", "\xC3\xA6", {}, prefix + "&dn=%C3%A6"},
      {"unreserved characters stay", "A-z._~0", {}, prefix + "&dn=A-z._~0"},
      {"trackers in order",
       "x",
       {"http://t.example:80/a?b=1", "udp://u.example:6969"},
       prefix + "&dn=x&tr=http%3A%2F%2Ft.example%3A80%2Fa%3Fb%3D1&tr=udp%3A%2F%2Fu.example%3A6969"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_magnet_link(hash, c.name, c.trackers), c.link);
  }
}

TEST(ShellRecords, limits_in_kib_become_bytes_and_saturate) {
  // 4194303 KiB is 4294966272 bytes, the last multiple of 1024 that fits in 32 bits. One KiB more
  // is exactly 2^32, which would wrap to 0 in 32-bit arithmetic, so the result stays at
  // 4294967295.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 0}, {1, 1024}, {4194303, 4294966272U}, {4194304, 4294967295U}, {4294967295U, 4294967295U}};
  for (const auto& [kib, bytes] : cases) {
    SCOPED_TRACE(kib);
    EXPECT_EQ(speed_limit_bytes_per_second(kib), bytes);
  }
}

}  // namespace
}  // namespace orvalstream::shell
