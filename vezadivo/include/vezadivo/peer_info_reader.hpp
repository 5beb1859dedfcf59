// Fetching a torrent's info dictionary from one peer over the metadata extension.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo/peer_connection.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

inline constexpr std::string_view kPeerInfoReaderTarget = "vezadivo::peer_info_reader";

inline constexpr std::uint32_t kMetadataPieceLength = 16384;
inline constexpr std::uint32_t kMaxMetadataSize = 32 * 1024 * 1024;

// A decoded info dictionary with the exact bytes whose SHA-1 is the info hash.
struct FetchedMetainfo {
  core::TorrentMetaV1InfoOwned info;
  std::shared_ptr<const std::string> info_bytes;
};

// The metadata being put together from one peer's answers. Pieces are kept as they arrive, so a
// peer's claimed size costs memory only once it actually sends the bytes.
class MetadataAssembly {
 public:
  explicit MetadataAssembly(std::uint32_t metadata_size);

  [[nodiscard]] std::uint32_t metadata_size() const { return metadata_size_; }
  [[nodiscard]] std::uint32_t total_pieces() const { return total_pieces_; }
  // The expected length of piece `index` (< total_pieces()).
  [[nodiscard]] std::uint32_t piece_length(std::uint32_t index) const;
  [[nodiscard]] bool has_piece(std::uint32_t index) const;
  void store_piece(std::uint32_t index, std::string_view data);
  // A stored piece's bytes.
  [[nodiscard]] std::string_view piece(std::uint32_t index) const { return pieces_[index]; }
  [[nodiscard]] bool is_complete() const { return received_count_ == total_pieces_; }
  // The whole metadata; only when complete.
  [[nodiscard]] std::string assemble() const;

 private:
  std::uint32_t metadata_size_;
  std::uint32_t total_pieces_;
  std::uint32_t received_count_ = 0;
  std::vector<std::string> pieces_;  // empty until received
  std::vector<std::uint8_t> received_;
};

// Stores one piece; answers true once every piece is there and their SHA-1 equals `info_hash`.
// Errors: "wrong index", "expected length of piece {} to be {}, but got {}", "already received
// piece {}", "info checksum invalid".
[[nodiscard]] Result<bool> accept_metadata_piece(MetadataAssembly& assembly, std::uint32_t index,
                                                 std::string_view data, const core::HashId20& info_hash);

// The connection callbacks of one metadata fetch.
class MetadataFetchHandler final : public PeerEventHandler {
 public:
  MetadataFetchHandler(boost::asio::ip::tcp::endpoint addr, core::HashId20 info_hash,
                       core::UnboundedSender<PeerWriterCommand> writer,
                       core::OneshotSender<Result<FetchedMetainfo>> result, core::Span span = {});

  void on_connect(core::Duration connect_time) override;
  Result<void> on_peer_handshake(const peer_protocol::Handshake& handshake) override;
  void fill_extended_handshake(peer_protocol::extended::ExtendedHandshake& handshake) override;
  bool has_bitfield_to_send() override;
  Result<std::size_t> build_bitfield_message(std::string& out) override;
  bool should_announce_have(std::uint32_t piece) override;
  Result<void> read_chunk_for_upload(const core::ChunkInfo& chunk, std::span<std::uint8_t> out) override;
  void on_bytes_uploaded(std::uint32_t bytes) override;
  Result<void> on_extended_handshake(const peer_protocol::extended::ExtendedHandshake& handshake) override;
  boost::asio::awaitable<Result<void>> on_received_message(const peer_protocol::PeerMessage& message) override;

  // For tests: whether an assembly is in progress.
  [[nodiscard]] bool has_assembly() const;

 private:
  friend Result<void> request_metadata_pieces(MetadataFetchHandler& handler,
                                              const peer_protocol::extended::ExtendedHandshake& handshake);

  boost::asio::ip::tcp::endpoint addr_;
  std::string addr_text_;
  core::HashId20 info_hash_;
  core::Span span_;
  core::UnboundedSender<PeerWriterCommand> writer_;
  std::mutex result_mutex_;
  std::optional<core::OneshotSender<Result<FetchedMetainfo>>> result_;
  mutable std::shared_mutex metadata_mutex_;
  std::optional<MetadataAssembly> metadata_;
};

// On the peer's extended handshake: queues Unchoke, Interested and a request for every metadata piece.
// Errors: "peer does not have metadata_size", "peer does not support ut_metadata", "metadata size {}
// is too big", or the writer channel's closed error.
[[nodiscard]] Result<void> request_metadata_pieces(MetadataFetchHandler& handler,
                                                   const peer_protocol::extended::ExtendedHandshake& handshake);

// Connects to `addr` and fetches the info dictionary. Run it on a strand.
[[nodiscard]] boost::asio::awaitable<Result<FetchedMetainfo>> read_metainfo_from_peer(
    boost::asio::ip::tcp::endpoint addr, core::HashId20 peer_id, core::HashId20 info_hash,
    std::optional<PeerTimeouts> timeouts, PeerConnectionSettings settings);
// The same with the connection's events inside `span`.
[[nodiscard]] boost::asio::awaitable<Result<FetchedMetainfo>> read_metainfo_from_peer(
    boost::asio::ip::tcp::endpoint addr, core::HashId20 peer_id, core::HashId20 info_hash,
    std::optional<PeerTimeouts> timeouts, PeerConnectionSettings settings, core::Span span);

}  // namespace vezadivo
