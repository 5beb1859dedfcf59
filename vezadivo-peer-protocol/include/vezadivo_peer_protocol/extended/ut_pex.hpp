// UtPex: peer exchange lists in compact form, walked in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_peer_protocol/extended/byte_string.hpp"

namespace vezadivo::peer_protocol::extended {

struct UtPex {
  std::optional<ByteString> added;
  std::optional<ByteString> added_f;
  std::optional<ByteString> added6;
  std::optional<ByteString> added6_f;
  std::optional<ByteString> dropped;
  std::optional<ByteString> dropped6;
  friend bool operator==(const UtPex&, const UtPex&) = default;
};

// One peer of a list; the flags are carried as received.
struct PexPeerEntry {
  boost::asio::ip::tcp::endpoint addr;
  std::uint8_t flags = 0;
  friend bool operator==(const PexPeerEntry&, const PexPeerEntry&) = default;
};

// "10.0.0.1:6881", with ";flags=2" appended when the flags are not 0.
[[nodiscard]] std::string to_string(const PexPeerEntry& entry);

// The entries of one IPv4 list and one IPv6 list with their flags, decoded record by record as the
// iteration reaches them; an incomplete last record is ignored.
class PexPeerRange {
 public:
  class iterator {
   public:
    using value_type = PexPeerEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    [[nodiscard]] PexPeerEntry operator*() const;
    iterator& operator++() {
      ++index_;
      skip_to_valid();
      return *this;
    }
    iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.part_ == b.part_ && a.index_ == b.index_;
    }

   private:
    friend class PexPeerRange;
    iterator(const PexPeerRange* range, int part) : range_(range), part_(part) { skip_to_valid(); }
    void skip_to_valid() noexcept;

    const PexPeerRange* range_ = nullptr;
    int part_ = 2;  // 0: IPv4 list, 1: IPv6 list, 2: end
    std::size_t index_ = 0;
  };

  PexPeerRange(std::string_view v4, std::string_view v4_flags, std::string_view v6, std::string_view v6_flags) noexcept
      : v4_(v4), v4_flags_(v4_flags), v6_(v6), v6_flags_(v6_flags) {}

  [[nodiscard]] iterator begin() const { return iterator(this, 0); }
  [[nodiscard]] iterator end() const { return iterator(); }

 private:
  std::string_view v4_, v4_flags_, v6_, v6_flags_;
};

// "added" then "added6", with flags from "added.f" and "added6.f".
[[nodiscard]] PexPeerRange added_peers(const UtPex& pex);
// "dropped" then "dropped6", flags 0.
[[nodiscard]] PexPeerRange dropped_peers(const UtPex& pex);

// The compact IPv4 and IPv6 lists of some addresses; an empty list is absent.
struct PexPeerList {
  std::optional<ByteString> v4;
  std::optional<ByteString> v6;
};
[[nodiscard]] PexPeerList encode_pex_peer_list(std::span<const boost::asio::ip::tcp::endpoint> addrs);

// Reads the UtPex dictionary at the reader's cursor; the lists view the input.
[[nodiscard]] bencode::BResult<UtPex> read_ut_pex(bencode::BencodeReader& reader);
// Appends the dictionary with each present list.
void write_ut_pex(const UtPex& pex, std::string& out);

// A record named UtPex with its added and dropped entries, for log lines.
[[nodiscard]] std::string to_debug_string(const UtPex& pex);

}  // namespace vezadivo::peer_protocol::extended
