// The session's IP blocklist: address ranges loaded once at start-up from a file or an HTTP(S) URL,
// plain or gzip, and asked for every incoming connection and outgoing peer address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace vezadivo {

inline constexpr std::string_view kBlocklistTarget = "vezadivo::blocklist";

// Both bounds included; a start after its end contains nothing.
struct BlocklistEntry {
  boost::asio::ip::address start;
  boost::asio::ip::address end;
  friend bool operator==(const BlocklistEntry&, const BlocklistEntry&) = default;
};

// Immutable after construction, so any number of readers share it without locking. Entries are kept
// as given (not merged); a query is a binary search over starts plus a running maximum of ends.
class IpBlocklist {
 public:
  IpBlocklist() = default;
  explicit IpBlocklist(std::vector<BlocklistEntry> entries);

  // An IPv4-mapped IPv6 address is also looked up as its IPv4 address.
  [[nodiscard]] bool contains(const boost::asio::ip::address& ip) const;
  [[nodiscard]] std::size_t size() const { return starts_.size(); }
  [[nodiscard]] bool empty() const { return starts_.empty(); }

  // Family first (IPv4 before IPv6), then the bytes, most significant first.
  using Key = std::array<std::uint8_t, 17>;

 private:
  [[nodiscard]] bool contains_key(const Key& key) const;
  std::vector<Key> starts_;   // sorted
  std::vector<Key> max_end_;  // max_end_[i]: the largest end among starts_[0..i]
};

// One line of the text format; nothing for comments, blank lines and lines that do not parse.
[[nodiscard]] std::optional<BlocklistEntry> parse_blocklist_line(std::string_view line);

[[nodiscard]] bool blocklist_contains(const IpBlocklist& blocklist, const boost::asio::ip::address& ip);

// Caps on what a load accepts from outside.
inline constexpr std::size_t kMaxBlocklistDownloadBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxBlocklistTextBytes = 256u * 1024 * 1024;

// The entries of a whole blocklist held in memory (plain or gzip), as a load would read them.
[[nodiscard]] Result<std::vector<BlocklistEntry>> read_blocklist_bytes(
    std::string_view bytes, std::size_t max_text_bytes = kMaxBlocklistTextBytes);

// Loads from a file: URL or an http(s) URL (through a client of its own, so no proxy applies).
[[nodiscard]] boost::asio::awaitable<Result<IpBlocklist>> load_blocklist(std::string source);

}  // namespace vezadivo
