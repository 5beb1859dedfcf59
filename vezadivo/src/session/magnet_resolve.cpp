// Magnet metadata resolution: the peer sources, the race of fetches, the metainfo written for the result.
#include "vezadivo/session/magnet_resolve.hpp"

#include <fmt/format.h>

#include <utility>

#include "vezadivo/session.hpp"
#include "vezadivo/session/peer_sources.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_bencode/writer.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// The fetched dictionary's debug form for the trace: its shape, not its piece hashes.
std::string fetched_info_debug_text(const core::TorrentMetaV1Info& info) {
  // Doubled braces print as single ones in fmt. The pieces count is in bytes, so with 20-byte
  // SHA-1 hashes a torrent of three pieces shows 60 bytes.
  return fmt::format("TorrentMetaV1Info {{ name: {}, piece_length: {}, pieces: {} bytes, length: {}, files: {}, "
                     "private: {} }}",
                     info.name ? "Some(" + core::quoted(*info.name) + ")" : std::string("None"), info.piece_length,
                     info.pieces.size(), info.length ? fmt::format("Some({})", *info.length) : std::string("None"),
                     info.files ? fmt::format("Some({} entries)", info.files->size()) : std::string("None"),
                     info.is_private);
}

}  // namespace

// Builds the metainfo as one bencoded dictionary. Each write runs only if the one before it
// succeeded, so the first error stays in the result and becomes the returned failure, and the
// partly filled string is dropped. The keys must stay in ascending byte order (announce,
// announce-list, info), as bencode requires of dictionaries.
Result<std::string> magnet_metainfo_bytes(const std::vector<std::string>& trackers, std::string_view info_bytes) {
  std::string out;
  bencode::BencodeWriter writer(out);
  auto dict = writer.dict_begin();
  // Trackers {a, b} give announce a and announce-list [[a, b]], a single tier that holds them all.
  // With no trackers the announce value is the empty string and the list holds one empty tier.
  auto written = dict.struct_field("announce", trackers.empty() ? std::string_view() : std::string_view(trackers[0]));
  if (written) written = dict.struct_field("announce-list", std::vector<std::vector<std::string>>{trackers});
  // Written as it came, so the file's info hashes to the link's info hash.
  if (written) {
    written = dict.struct_field("info", [info_bytes](bencode::BencodeWriter& w) -> bencode::SResult {
      w.write_raw(info_bytes);
      return {};
    });
  }
  if (written) written = dict.end();
  if (!written) return fail(written.error().kind);
  return out;
}

// Falls back field by field, not as a whole: if the add request sets only connect, its connect is
// kept and the other three values come from the session. A field unset in both stays unset.
PeerTimeouts magnet_peer_timeouts(const PeerTimeouts& session_timeouts, const std::optional<PeerTimeouts>& add_timeouts) {
  if (!add_timeouts) return session_timeouts;
  PeerTimeouts out = *add_timeouts;
  if (!out.connect) out.connect = session_timeouts.connect;
  if (!out.read_write) out.read_write = session_timeouts.read_write;
  if (!out.keep_alive) out.keep_alive = session_timeouts.keep_alive;
  if (!out.idle) out.idle = session_timeouts.idle;
  return out;
}

// Opens the peer sources, fetches the info dictionary from the peers they yield, builds the
// metadata from it and then prepares the peer stream for the torrent itself. The returned stream
// may be empty, because a private torrent can end up with no source at all.
asio::awaitable<Result<ResolvedMagnet>> resolve_magnet_metadata(std::shared_ptr<TorrentSession> session,
                                                                MagnetResolveRequest request) {
  // The private flag is unknown until the dictionary arrives: the fetch uses the public sources.
  std::vector<std::string> fetch_trackers = request.trackers;
  // The tracker list is passed by reference and edited by the call, which may append the session's
  // extra trackers. Handing over a copy keeps request.trackers as the link gave it.
  auto sources = torrent_peer_sources(session, request.info_hash, fetch_trackers, request.announce,
                                      request.tracker_interval_override, request.initial_peers, false);
  if (!sources) co_return fail("no known way to resolve peers (no DHT, no trackers, no initial_peers)");

  // The initial peers come through the sources, so each address is fetched once.
  auto outcome = co_await read_metainfo_from_peers(session->peer_id(), request.info_hash, {}, std::move(*sources),
                                                   magnet_peer_timeouts(session->peer_timeouts(), request.peer_timeouts),
                                                   session->connection_settings());
  // This points into outcome, so the moves out of found below consume outcome itself, and outcome
  // has to live until the last of them.
  auto* found = std::get_if<MetainfoSearchOutcome::Found>(&outcome.value);
  if (!found) co_return fail("input address stream exhausted, no way to discover torrent metainfo");

  VEZADIVO_EVENT(core::Span(), Level::Trace, kSessionTarget, "received result from DHT",
                 core::field("info", fetched_info_debug_text(*found->metainfo.info)));

  // Uses the request's own trackers rather than fetch_trackers, so the session's extra trackers do
  // not end up in the stored metainfo.
  auto torrent_bytes = magnet_metainfo_bytes(request.trackers, *found->metainfo.info_bytes);
  if (!torrent_bytes) co_return fail(std::move(torrent_bytes.error()));
  // Has to be read before the next statement, which moves the info away.
  const bool is_private = found->metainfo.info->is_private;
  auto metadata = build_torrent_metadata(std::move(found->metainfo.info),
                                         std::make_shared<const std::string>(std::move(*torrent_bytes)),
                                         std::move(found->metainfo.info_bytes));
  if (!metadata) co_return fail(std::move(metadata.error()));

  // Copied to a vector because the addresses are needed twice: to feed the new peer stream and as
  // part of the result.
  std::vector<tcp::endpoint> seen(found->seen.begin(), found->seen.end());
  for (const auto& addr : seen) {
    VEZADIVO_EVENT(core::Span(), Level::Trace, kSessionTarget, "seen", core::field("peer", endpoint_text(addr)));
  }

  std::optional<PeerAddressStream> peers;
  if (is_private) {
    // A private torrent is run by the private rules from its start: the public lookups end here.
    { auto public_sources = std::move(found->stream); }
    std::vector<std::string> private_trackers = request.trackers;
    peers = torrent_peer_sources(session, request.info_hash, private_trackers, request.announce,
                                 request.tracker_interval_override, request.initial_peers, true);
  } else {
    // The addresses already seen are offered again through a list stream, taking turns with what
    // the search's stream still delivers. The list stream copies them, so seen is still complete
    // when it is moved into the result.
    peers = fair_merge_peer_streams(std::move(found->stream), peer_list_stream(seen), session->runtime().executor,
                                    session->cancellation_token());
  }
  co_return ResolvedMagnet{std::move(*metadata), std::move(seen), std::move(peers)};
}

}  // namespace vezadivo
