// The source step of an add: reading links, fetching and decoding metainfo, building tracker lists.
#include "vezadivo/session/add_source.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "vezadivo/session.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/magnet.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo {

namespace {

using core::Level;

// A readable, indented form of an untyped value for the TRACE dump; byte strings that are not text
// show only their length, so binary piece hashes do not flood the log.
void append_node_dump(std::string& out, const bencode::BencodeNode& node, std::size_t indent) {
  // Children are indented four deeper than their container, and the closing bracket returns to the
  // container's own indent. The opening bracket gets no padding, since it follows a key or an
  // already padded position. At indent 0, a list holding 1 prints "[", then "    1,", then "]".
  const std::string pad(indent + 4, ' ');
  const std::string close_pad(indent, ' ');
  if (const auto* bytes = std::get_if<bencode::BencodeNode::Bytes>(&node.value)) {
    const auto view = bytes->view();
    // A result from check_utf8 that tests true means the bytes are not valid UTF-8, hence the
    // length in that branch and the text in the other.
    out += bencode::check_utf8(view) ? fmt::format("<{} bytes>", view.size()) : core::quoted(view);
  } else if (const auto* integer = std::get_if<bencode::BencodeNode::Integer>(&node.value)) {
    out += fmt::format("{}", *integer);
  } else if (const auto* list = std::get_if<bencode::BencodeNode::List>(&node.value)) {
    out += "[\n";
    for (const auto& element : *list) {
      out += pad;
      append_node_dump(out, element, indent + 4);
      out += ",\n";
    }
    out += close_pad + "]";
  } else if (const auto* dict = std::get_if<bencode::BencodeNode::Dict>(&node.value)) {
    out += "{\n";
    for (const auto& [key, value] : *dict) {
      out += pad + core::quoted(bencode::render_key(key.view())) + ": ";
      append_node_dump(out, value, indent + 4);
      out += ",\n";
    }
    out += close_pad + "}";
  }
}

// Decodes the bytes a second time as an untyped tree, just for the log. A failure is written into
// the message and goes no further, so it cannot change the outcome of the add.
void trace_all_fields(std::string_view bytes) {
  // Checked first because the decode and the dump cover the whole metainfo, which would be wasted
  // work with TRACE off.
  if (!core::log_enabled(Level::Trace)) return;
  const auto node = bencode::bencode_node_from_bytes(bytes);
  std::string dump;
  if (node) {
    dump = "Ok(";
    append_node_dump(dump, *node, 0);
    dump += ")";
  } else {
    dump = fmt::format("Err({})", core::quoted(node.error().chain_text()));
  }
  core::log_event(core::Span(), Level::Trace, kSessionTarget, "all fields in torrent: " + dump);
}

}  // namespace

// Judges by length and prefix alone and parses nothing. A malformed link can pass here and is then
// refused by the magnet parser or the HTTP request.
Result<LinkKind> classify_link(std::string_view text) {
  if (text.size() >= 7 && (text.size() == 40 || text.starts_with("magnet:"))) return LinkKind::Magnet;
  if (text.starts_with("http://") || (text.size() >= 8 && text.starts_with("https://"))) {
    return LinkKind::MetainfoUrl;
  }
  return fail(fmt::format("unsupported URL {}. Supporting magnet:, http:, and https", text));
}

// Leaves `metadata` unset, which is what later tells add_torrent_internal to resolve it from
// peers. The session is left empty too, for prepare_add to fill in.
Result<PreparedAdd> prepare_magnet_add(std::string_view text, AddTorrentSettings settings) {
  auto link = core::parse_magnet_link(text);
  if (!link) return fail(std::move(link.error()).context("provided path is not a valid magnet URL"));
  // A link can parse well and still carry no v1 hash; the rest of the add identifies the torrent
  // by that hash, so it ends here.
  if (!link->info_hash_v1) return fail("magnet link didn't contain a BTv1 infohash");
  // File indices given by the caller win over those in the link.
  if (link->selected_files && !settings.only_files) {
    std::vector<std::size_t> only;
    only.reserve(link->selected_files->size());
    for (const std::uint64_t id : *link->selected_files) {
      // Guards the narrowing on platforms where size_t is smaller than 64 bits. Whether the index
      // names an existing file cannot be told before the metadata is known; select_files checks
      // that later.
      if (!std::in_range<std::size_t>(id)) return fail(fmt::format("file id {} is out of range", id));
      only.push_back(static_cast<std::size_t>(id));
    }
    settings.only_files = std::move(only);
  }
  PreparedAdd prepared;
  prepared.settings = std::move(settings);
  prepared.info_hash = *link->info_hash_v1;
  prepared.name = std::move(link->name);
  prepared.trackers = parse_tracker_urls(link->trackers);
  return prepared;
}

namespace {

// The link text when the source is a metainfo URL, the one source that needs a download.
std::optional<std::string> metainfo_url_of(const TorrentSource& source) {
  const auto* link = std::get_if<TorrentSource::Link>(&source.value);
  if (link == nullptr) return std::nullopt;
  const auto kind = classify_link(link->text);
  // An unsupported link also gives nothing here, so that it reaches prepare_without_download,
  // which classifies it again and returns the error text.
  if (!kind || *kind != LinkKind::MetainfoUrl) return std::nullopt;
  return link->text;
}

// Every other source: metainfo bytes, a magnet link, or an unsupported link text.
Result<PreparedAdd> prepare_without_download(TorrentSource source, AddTorrentSettings settings) {
  // The bytes need no classification and go straight to decoding.
  if (auto* metainfo = std::get_if<TorrentSource::MetainfoBytes>(&source.value)) {
    return prepare_metainfo_add(std::move(metainfo->bytes), std::move(settings));
  }
  const std::string& text = std::get<TorrentSource::Link>(source.value).text;
  // A metainfo URL does not get this far, because prepare_add_with has already sent it to the
  // download. A kind that classifies well here is therefore a magnet link.
  auto kind = classify_link(text);
  if (!kind) return fail(std::move(kind.error()));
  return prepare_magnet_add(text, std::move(settings));
}

}  // namespace

// Returns the body in a shared buffer because the decoding steps pass it on and keep hold of it
// together with what they decode from it.
boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> download_metainfo(core::HttpClient& http,
                                                                                     std::string url,
                                                                                     MetainfoDownloadLimits limits) {
  core::HttpRequest request;
  // Copied rather than moved: the request is moved away below, and the status error still needs
  // the URL.
  request.url = url;
  request.max_body_bytes = limits.max_body_bytes;
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  auto response = co_await http.request(std::move(request));
  if (!response) co_return fail(std::move(response.error()).context("error downloading torrent metadata"));
  // The request itself can succeed with an error page as its body. Refusing a status such as 404
  // here gives a clear message instead of a bencode error later.
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("GET {} returned {} {}", url, response->status, core::http_reason_phrase(response->status)));
  }
  co_return std::make_shared<const std::string>(std::move(response->body));
}

Result<TorrentFromBytes> torrent_from_bytes(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return fail(Error::bug("no metainfo buffer"));
  // Runs before the typed decode, so metainfo that the decode refuses still shows up in the trace.
  trace_all_fields(*bytes);
  auto decoded = core::decode_torrent_metainfo(std::string_view(*bytes));
  if (!decoded) return fail(std::move(decoded.error()));
  auto meta = core::torrent_meta_to_owned(decoded->meta, bytes);
  // The buffer is moved last, after the call above has been given it, and travels with the result
  // so that whatever refers to its bytes stays valid.
  return TorrentFromBytes{std::move(meta), decoded->info_bytes, std::move(bytes)};
}

// Flattens the tiers in order and falls back to the single announce URL when no tier has an entry.
// With tiers [a, b] and [b, c] and extra a, the result is a, b, c, a: repeats are removed among
// the listed URLs but not from the extras, which add_torrent_internal later folds together in its
// stored list.
std::vector<std::string> metainfo_tracker_texts(const core::TorrentMetaV1& meta,
                                                const std::optional<std::vector<std::string>>& extra) {
  std::vector<std::string_view> listed;
  // A list can be present and hold just empty tiers; testing for an entry keeps such a list from
  // hiding the announce URL.
  const bool has_tier = std::ranges::any_of(meta.announce_list, [](const auto& tier) { return !tier.empty(); });
  if (has_tier) {
    for (const auto& tier : meta.announce_list) listed.insert(listed.end(), tier.begin(), tier.end());
  } else if (meta.announce) {
    listed.push_back(*meta.announce);
  }
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> texts;
  for (const auto url : listed) {
    // Recorded before the UTF-8 check, so a bad URL repeated in several tiers is logged once.
    if (!seen.insert(url).second) continue;
    if (bencode::check_utf8(url)) {
      core::log_event(core::Span(), Level::Warn, kSessionTarget, "cannot parse tracker url as utf-8, ignoring");
      continue;
    }
    texts.emplace_back(url);
  }
  if (extra) texts.insert(texts.end(), extra->begin(), extra->end());
  return texts;
}

// Texts that do not parse are dropped without an error, so one bad tracker does not stop the add
// and the result may be shorter than the input. An absolute URI is required: "tracker/announce"
// has no scheme and is left out.
std::vector<boost::urls::url> parse_tracker_urls(const std::vector<std::string>& texts) {
  std::vector<boost::urls::url> urls;
  urls.reserve(texts.size());
  for (const auto& text : texts) {
    if (auto parsed = boost::urls::parse_uri(text)) urls.emplace_back(*parsed);
  }
  return urls;
}

// Decodes the metainfo and fills in `metadata`, which lets add_torrent_internal skip asking peers
// for it. No name is set, so a metainfo add carries no display name of its own.
Result<PreparedAdd> prepare_metainfo_add(std::shared_ptr<const std::string> bytes, AddTorrentSettings settings) {
  auto torrent = torrent_from_bytes(std::move(bytes));
  if (!torrent) return fail(std::move(torrent.error()).context("error decoding torrent"));
  // Must come before the settings are moved into the result below, since it reads the caller's
  // extra trackers from them.
  const auto texts = metainfo_tracker_texts(*torrent->meta, settings.trackers);
  // The metadata record keeps the info bytes as a string of their own.
  auto info_bytes = std::make_shared<const std::string>(torrent->info_bytes);
  auto metadata = build_torrent_metadata(torrent->meta.info(), torrent->bytes, std::move(info_bytes));
  if (!metadata) return fail(std::move(metadata.error()));
  PreparedAdd prepared;
  prepared.settings = std::move(settings);
  prepared.info_hash = torrent->meta->info_hash;
  prepared.trackers = parse_tracker_urls(texts);
  prepared.metadata = std::move(*metadata);
  return prepared;
}

// g++ 12 reports asio's frame allocation and release as mismatched in these two coroutines (a known
// false positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Chooses between download and direct decoding. The client is held by reference across the await,
// so the caller has to keep it alive until this coroutine has finished.
boost::asio::awaitable<Result<PreparedAdd>> prepare_add_with(core::HttpClient& http, TorrentSource source,
                                                             std::optional<AddTorrentSettings> settings,
                                                             MetainfoDownloadLimits limits) {
  AddTorrentSettings chosen = settings ? std::move(*settings) : AddTorrentSettings{};
  auto url = metainfo_url_of(source);
  // Covers metainfo bytes, magnet links and unsupported texts, none of which use the client.
  if (!url) co_return prepare_without_download(std::move(source), std::move(chosen));
  auto body = co_await download_metainfo(http, std::move(*url), limits);
  if (!body) co_return fail(std::move(body.error()));
  co_return prepare_metainfo_add(std::move(*body), std::move(chosen));
}

// Adds the session to what prepare_add_with produces. Both pointers are checked first, so a
// missing one comes back as an error rather than a null dereference.
boost::asio::awaitable<Result<PreparedAdd>> prepare_add(std::shared_ptr<TorrentSession> session, TorrentSource source,
                                                        std::optional<AddTorrentSettings> settings) {
  if (!session) co_return fail(Error::bug("add without a session"));
  // This local pointer keeps the client alive for the reference passed below, even if the session
  // lets go of its own during the download.
  const std::shared_ptr<core::HttpClient> http = session->http_client();
  if (!http) co_return fail(Error::bug("session has no HTTP client"));
  auto prepared = co_await prepare_add_with(*http, std::move(source), std::move(settings));
  // Set on success alone, and the sole place in this step that fills it; add_torrent_internal
  // refuses an add without a session.
  if (prepared) prepared->session = std::move(session);
  co_return prepared;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vezadivo
