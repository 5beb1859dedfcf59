// Peer exchange: reading, writing, walking and packing the compact peer lists.
#include "vezadivo_peer_protocol/extended/ut_pex.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vezadivo_bencode/writer.hpp"

namespace vezadivo::peer_protocol::extended {
namespace {

using bencode::BencodeReader;
using bencode::BResult;
using bencode::kOptional;
using bencode::RecordField;
namespace ip = boost::asio::ip;

// Handles peer exchange messages, whose peer lists are packed strings of fixed-size records, one
// string per address family. Reading only stores the strings; records are decoded one at a time
// when a PexPeerRange is walked, IPv4 first and then IPv6. The range works on views into the UtPex
// and its iterators point back at the range, so both must stay alive during the walk. In the other
// direction, encode_pex_peer_list packs endpoints into the same record layout.
constexpr std::size_t kV4Record = 6;
// Each record is the raw address followed by a two-byte port: 4 + 2 = 6 for IPv4 and 16 + 2 = 18
// for IPv6.
constexpr std::size_t kV6Record = 18;

// The member is a template argument, so one body serves all six keys and still fits the plain
// function slot in the table. The length is not checked here; an incomplete last record is left
// out when the list is walked.
template <std::optional<ByteString> UtPex::*Member>
BResult<void> read_list(BencodeReader& r, UtPex& pex) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pex.*Member = ByteString(*bytes);
  return {};
}

// No key is required, so a message with none of them still gives a UtPex, one whose ranges are
// empty.
constexpr RecordField<UtPex> kPexFields[] = {
    {"added", kOptional, read_list<&UtPex::added>},     {"added.f", kOptional, read_list<&UtPex::added_f>},
    {"added6", kOptional, read_list<&UtPex::added6>},   {"added6.f", kOptional, read_list<&UtPex::added6_f>},
    {"dropped", kOptional, read_list<&UtPex::dropped>}, {"dropped6", kOptional, read_list<&UtPex::dropped6>},
};

// An absent list looks like one with no records, so the range code needs no case for it. The view
// borrows from the argument.
std::string_view view_or_empty(const std::optional<ByteString>& bytes) {
  return bytes ? bytes->view() : std::string_view();
}

// The port is the last two bytes of the record, high byte first, which works for both sizes. Bytes
// 0x1A and 0xE1 give 26 * 256 + 225 = 6881.
std::uint16_t port_at(std::string_view record) {
  const auto hi = static_cast<unsigned char>(record[record.size() - 2]);
  const auto lo = static_cast<unsigned char>(record[record.size() - 1]);
  return static_cast<std::uint16_t>((hi << 8) | lo);
}

void append_record(std::string& out, const auto& address_bytes, std::uint16_t port) {
  out.append(reinterpret_cast<const char*>(address_bytes.data()), address_bytes.size());
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

std::string debug_entries(PexPeerRange range) {
  std::string out = "[";
  for (const PexPeerEntry entry : range) {
    if (out.size() > 1) out += ", ";
    out += to_string(entry);
  }
  out += "]";
  return out;
}

}  // namespace

std::string to_string(const PexPeerEntry& entry) {
  const auto& address = entry.addr.address();
  // IPv6 text has colons of its own, so brackets keep the port apart, as in [::1]:6881.
  std::string text = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), entry.addr.port())
                                      : fmt::format("{}:{}", address.to_string(), entry.addr.port());
  if (entry.flags != 0) text += fmt::format(";flags={}", entry.flags);
  return text;
}

// Valid only while the iterator stands on a real record, which is what skip_to_valid ensures. At
// the end range_ is null and must not be dereferenced.
PexPeerEntry PexPeerRange::iterator::operator*() const {
  const bool v6 = part_ == 1;
  const std::size_t size = v6 ? kV6Record : kV4Record;
  const std::string_view list = v6 ? range_->v6_ : range_->v4_;
  const std::string_view flags = v6 ? range_->v6_flags_ : range_->v4_flags_;
  // Records lie back to back, so IPv4 index 2 covers bytes 12 to 17.
  const std::string_view record = list.substr(index_ * size, size);
  PexPeerEntry entry;
  if (v6) {
    std::array<unsigned char, 16> bytes{};
    std::memcpy(bytes.data(), record.data(), 16);
    entry.addr = ip::tcp::endpoint(ip::address_v6(bytes), port_at(record));
  } else {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), record.data(), 4);
    entry.addr = ip::tcp::endpoint(ip::address_v4(bytes), port_at(record));
  }
  // The flags string has one byte per peer but may be missing or too short. Peers beyond its end
  // get 0, and so does every dropped peer.
  entry.flags = index_ < flags.size() ? static_cast<std::uint8_t>(flags[index_]) : 0;
  return entry;
}

void PexPeerRange::iterator::skip_to_valid() noexcept {
  while (part_ < 2) {
    // The division rounds down, so a partial record at the end is ignored: 20 bytes of IPv4 data
    // count as 3 records.
    const std::size_t records = part_ == 0 ? range_->v4_.size() / kV4Record : range_->v6_.size() / kV6Record;
    if (index_ < records) return;
    // The loop goes round again after the switch to IPv6, because that list may be empty as well.
    ++part_;
    index_ = 0;
  }
  range_ = nullptr;
}

PexPeerRange added_peers(const UtPex& pex) {
  return PexPeerRange(view_or_empty(pex.added), view_or_empty(pex.added_f), view_or_empty(pex.added6),
                      view_or_empty(pex.added6_f));
}

PexPeerRange dropped_peers(const UtPex& pex) {
  return PexPeerRange(view_or_empty(pex.dropped), {}, view_or_empty(pex.dropped6), {});
}

// Splits the endpoints by family and keeps their order within each one. Duplicates are not
// removed.
PexPeerList encode_pex_peer_list(std::span<const ip::tcp::endpoint> addrs) {
  std::string v4;
  std::string v6;
  for (const auto& addr : addrs) {
    if (addr.address().is_v4()) {
      append_record(v4, addr.address().to_v4().to_bytes(), addr.port());
    } else {
      append_record(v6, addr.address().to_v6().to_bytes(), addr.port());
    }
  }
  PexPeerList list;
  // A family without peers leaves its member at the default and does not store an empty string.
  if (!v4.empty()) list.v4 = ByteString::owned(std::move(v4));
  if (!v6.empty()) list.v6 = ByteString::owned(std::move(v6));
  return list;
}

BResult<UtPex> read_ut_pex(BencodeReader& reader) { return reader.read_record<UtPex>(kPexFields); }

void write_ut_pex(const UtPex& pex, std::string& out) {
  // Byte strings only, and writing into memory cannot fail.
  bencode::BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // The keys are listed in the sorted order bencode dictionaries use, where the dot comes before
  // the digit 6. Keep that order when adding one.
  const std::pair<std::string_view, const std::optional<ByteString>*> lists[] = {
      {"added", &pex.added},     {"added.f", &pex.added_f}, {"added6", &pex.added6},
      {"added6.f", &pex.added6_f}, {"dropped", &pex.dropped}, {"dropped6", &pex.dropped6},
  };
  for (const auto& [key, list] : lists) {
    // An unset list writes no key, while a list that is set but empty is written as an empty
    // string.
    if (*list) (void)dict.struct_field(key, (*list)->view());
  }
  (void)dict.end();
}

// Prints decoded peers, not raw bytes, so an absent list and an empty one both show as [].
std::string to_debug_string(const UtPex& pex) {
  return fmt::format("UtPex {{ added: {}, dropped: {} }}", debug_entries(added_peers(pex)),
                     debug_entries(dropped_peers(pex)));
}

}  // namespace vezadivo::peer_protocol::extended
