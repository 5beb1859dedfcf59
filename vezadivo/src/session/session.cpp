// The session's start-up, its background tasks and the persistence step after pauses and resumes.
#include "vezadivo/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include "vezadivo/session/listener.hpp"
#include "vezadivo/session/restore.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/stream_connect.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/config_dir.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/random.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

namespace vezadivo {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

namespace {

// Fills the bytes of the integer directly, so any 64-bit value can come out. The session uses it
// to seed the hash of its torrent registry.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  core::fill_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

// Refused before anything is built: a queue of no slots or a check limit of no permits would leave
// every write or every torrent waiting for ever.
Result<void> check_settings(const SessionSettings& settings) {
  if (settings.write_budget_mib && *settings.write_budget_mib == 0) {
    return fail(Error("write_budget_mib must be at least 1").context("invalid session settings"));
  }
  if (settings.initial_check_limit && *settings.initial_check_limit == 0) {
    return fail(Error("initial_check_limit must be at least 1").context("invalid session settings"));
  }
  return {};
}

// The port is kept beside the acceptor because the session, the log spans and the port mapper need
// the number after the acceptor itself has been moved into the listening task.
struct BoundListener {
  tcp::acceptor acceptor;
  std::uint16_t port;
};

// Opens one listening socket on the given port, using the first address the resolver returns.
// Failures come back as a Result with the system's message, which lets bind_listener go on to the
// next port. On an early return the acceptor's destructor closes whatever was opened.
asio::awaitable<Result<tcp::acceptor>> listen_on(std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto results =
      co_await resolver.async_resolve("0.0.0.0", std::to_string(port), core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec)) co_return fail(ec.message());
  // This has to be set before bind to have an effect. On POSIX systems it lets a restarted session
  // take its port again while connections of the previous run are still in TIME_WAIT.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) co_return fail(ec.message());
  if (acceptor.bind(endpoint, ec)) co_return fail(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) co_return fail(ec.message());
  co_return std::move(acceptor);
}

// The first port of the range that binds, tried in increasing order.
asio::awaitable<Result<BoundListener>> bind_listener(PortRange range) {
  // The end of the range is exclusive: 4240..4243 tries 4240, 4241 and 4242. A range whose start
  // equals its end tries nothing and goes straight to the error below. A port that fails is logged
  // at debug level, as a later one may still bind.
  for (std::uint32_t port = range.start; port < range.end; ++port) {
    auto acceptor = co_await listen_on(static_cast<std::uint16_t>(port));
    if (acceptor) {
      VEZADIVO_EVENT(core::Span(), Level::Info, kSessionTarget,
                     fmt::format("Listening on 0.0.0.0:{} for incoming peer connections", port));
      co_return BoundListener{std::move(*acceptor), static_cast<std::uint16_t>(port)};
    }
    VEZADIVO_EVENT(core::Span(), Level::Debug, kSessionTarget,
                   fmt::format("error listening on port {}: {}", port, acceptor.error().chain_text()));
  }
  co_return fail(Error(fmt::format("no free TCP ports in range {}..{}", range.start, range.end))
                     .context("error listening on TCP"));
}

// Cancels the token when the scope ends, unless dismissed.
class CancelOnExit {
 public:
  // An empty optional makes the guard inert, so the caller can create it unconditionally and let
  // the value decide whether a failure cancels anything.
  explicit CancelOnExit(std::optional<core::CancellationToken> token) : token_(std::move(token)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() {
    if (token_) token_->cancel();
  }
  // Dropping the token disarms the destructor. Call it once something else has taken over
  // responsibility for cancelling.
  void dismiss() { token_.reset(); }

 private:
  std::optional<core::CancellationToken> token_;
};

// A disabled DHT is a success with a null pointer, so callers must tell "no node" apart from an
// error. The other two paths add context to the backend's error and pass its node through
// unchanged.
asio::awaitable<Result<std::shared_ptr<DhtNode>>> start_dht(SessionBackends& backends, const asio::any_io_executor& executor,
                                                            SessionSettings& settings,
                                                            const core::CancellationToken& token,
                                                            const std::optional<core::CancellationToken>& child) {
  if (settings.dht_disabled) co_return std::shared_ptr<DhtNode>();
  // Without persistence the node runs under the child token the caller passes in. It has to be
  // that same token and not a fresh one, because the caller's guard cancels it when a later
  // start-up step fails.
  if (settings.dht_persistence_disabled) {
    co_return context(co_await backends.dht_start(executor, settings.dht_routers, child.value_or(token.child_token())),
                      "error initializing DHT");
  }
  // The persistent node gets the session's token itself, not a child of it. Missing state settings
  // are replaced by a default-constructed DhtPersistenceSettings.
  co_return context(co_await backends.dht_start_persistent(
                        executor, settings.dht_state.value_or(DhtPersistenceSettings{}), settings.dht_routers, token),
                    "error initializing persistent DHT");
}

// Returns a null store as a success when persistence is not configured. Otherwise the folder from
// the settings is used, or the data directory of the project's "session" configuration when none
// was given. The store reads its database on the blocking pool before this returns, so a damaged
// session file already fails start-up here.
asio::awaitable<Result<std::shared_ptr<PersistenceStore>>> open_persistence(const SessionSettings& settings,
                                                                            const SessionRuntime& runtime) {
  if (!settings.persistence) co_return std::shared_ptr<PersistenceStore>();
  std::filesystem::path folder;
  if (settings.persistence->json_folder.folder) {
    folder = *settings.persistence->json_folder.folder;
  } else {
    auto dirs = core::project_config_dir("session");
    if (!dirs) co_return fail(std::move(dirs.error()).context("error initializing session persistence store"));
    folder = dirs->data_dir;
  }
  auto store = co_await make_json_session_persistence_store(std::move(folder), runtime.blocking);
  if (!store) {
    co_return fail(std::move(store.error())
                       .context("error initializing JsonSessionPersistenceStore")
                       .context("error initializing session persistence store"));
  }
  co_return std::shared_ptr<PersistenceStore>(std::move(*store));
}

// One proxy setting feeds two users: the HTTP client has the proxy built in, while the parsed form
// is kept for the connector that opens peer streams. Both are unproxied when no URL is set.
struct HttpSetup {
  std::shared_ptr<core::HttpClient> client;
  std::optional<SocksProxyConfig> socks;
};

// The proxy text appears in errors only with its password cut out.
Result<HttpSetup> build_http_client(const std::optional<std::string>& proxy_url) {
  HttpSetup setup;
  core::HttpClientOptions options;
  if (proxy_url) {
    auto socks = parse_socks_proxy_url(*proxy_url);
    if (!socks) {
      return fail(std::move(socks.error()).context(fmt::format("error parsing proxy url {}", redact_proxy_url(*proxy_url))));
    }
    // The URL is parsed for the peer connector before the HTTP proxy is built from the same text,
    // so a malformed URL is reported by the parser's error with the redacted text.
    setup.socks = std::move(*socks);
    auto proxy = core::make_http_proxy(*proxy_url);
    if (!proxy) return fail(std::move(proxy.error()).context("error creating socks5 proxy for HTTP"));
    options.proxy = std::move(*proxy);
  }
  auto client = core::make_http_client(std::move(options));
  if (!client) return fail(std::move(client.error()).context("error building HTTP(S) client"));
  setup.client = std::move(*client);
  return setup;
}

// A blocklist that cannot be read is not fatal: the session starts with the empty one.
asio::awaitable<IpBlocklist> load_session_blocklist(const std::optional<std::string>& source) {
  if (!source) co_return IpBlocklist{};
  auto loaded = co_await load_blocklist(*source);
  if (!loaded) {
    VEZADIVO_EVENT(core::Span(), Level::Warn, kSessionTarget,
                   fmt::format("failed to read blocklist: {}", loaded.error().message()));
    co_return IpBlocklist{};
  }
  co_return std::move(*loaded);
}

// Returns an empty span when error-level logging is off, which avoids creating a span nobody will
// see. Callers pass the result on without checking it.
core::Span session_task_span(const core::Span& parent, std::string_view name, std::initializer_list<core::Field> fields) {
  if (!core::log_enabled(Level::Error)) return core::Span();
  return core::Span::create(Level::Error, kSessionTarget, name, parent, fields);
}

}  // namespace

std::vector<std::string> default_dht_routers() { return dht::dht_default_routers(); }

namespace {

// The running DHT node as the session sees it.
class RunningDhtNode final : public DhtNode {
 public:
  // The executor is kept next to the handle because get_peers needs one for its lookups, and the
  // DhtNode interface gives callers no way to supply it.
  RunningDhtNode(dht::DhtHandle node, asio::any_io_executor executor)
      : node_(std::move(node)), executor_(std::move(executor)) {}
  std::size_t node_count() const override { return dht::dht_counters(*node_).node_count; }
  PeerAddressStream get_peers(core::HashId20 info_hash, std::optional<std::uint16_t> announce_port) override {
    return dht::dht_get_peers(node_, executor_, info_hash, announce_port);
  }

 private:
  dht::DhtHandle node_;
  asio::any_io_executor executor_;
};

}  // namespace

// The session talks to the DHT, trackers and port mapper through these methods, and the settings
// may supply another SessionBackends object in place of the default. This one starts a node
// without persistence and wraps its handle in RunningDhtNode; an error is passed on as it is, and
// start_dht adds the context.
asio::awaitable<Result<std::shared_ptr<DhtNode>>> SessionBackends::dht_start(const asio::any_io_executor& executor,
                                                                           std::vector<std::string> routers,
                                                                           core::CancellationToken token) {
  dht::DhtStartOptions options;
  options.routers = std::move(routers);
  options.cancellation_token = std::move(token);
  auto node = co_await dht::dht_start(executor, std::move(options));
  if (!node) co_return fail(std::move(node.error()));
  co_return std::shared_ptr<DhtNode>(std::make_shared<RunningDhtNode>(std::move(*node), executor));
}

asio::awaitable<Result<std::shared_ptr<DhtNode>>> SessionBackends::dht_start_persistent(
    const asio::any_io_executor& executor, DhtPersistenceSettings settings, std::vector<std::string> routers,
    core::CancellationToken token) {
  auto node = co_await dht::dht_start_persistent(executor, std::move(settings), std::move(token), std::move(routers));
  if (!node) co_return fail(std::move(node.error()));
  co_return std::shared_ptr<DhtNode>(std::make_shared<RunningDhtNode>(std::move(*node), executor));
}

asio::awaitable<Result<std::shared_ptr<UdpTrackerHub>>> SessionBackends::udp_tracker_hub(
    const asio::any_io_executor& executor, core::CancellationToken token) {
  co_return tracker::new_udp_tracker_hub(executor, std::move(token));
}

std::optional<PeerAddressStream> SessionBackends::open_tracker_peer_stream(
    core::HashId20 info_hash, core::HashId20 peer_id, std::set<std::string> trackers,
    std::unique_ptr<AnnounceStatsSource> stats, std::optional<core::Duration> forced_interval,
    std::optional<std::uint16_t> announce_port, std::shared_ptr<core::HttpClient> http_client,
    std::shared_ptr<UdpTrackerHub> udp_tracker_hub, tracker::TrackerStreamRuntime runtime) {
  return tracker::open_tracker_peer_stream(info_hash, peer_id, std::move(trackers), std::move(stats), forced_interval,
                                           announce_port, std::move(http_client), std::move(udp_tracker_hub),
                                           std::move(runtime));
}

asio::awaitable<Result<void>> SessionBackends::run_gateway_port_mapper(std::vector<std::uint16_t> ports,
                                                                      core::Span span) {
  return upnp::run_gateway_port_mapper(std::move(ports), gateway_port_mapper_options_, std::move(span));
}

std::shared_ptr<SessionBackends> default_session_backends(upnp::GatewayPortMapperOptions gateway_port_mapper_options) {
  return std::make_shared<SessionBackends>(std::move(gateway_port_mapper_options));
}

// With more than one worker the session is marked multi-threaded, and new_session_boxed turns
// blocking sections on from that flag. A runtime with exactly one worker leaves them off.
SessionRuntime SessionRuntime::of(core::Runtime& runtime) {
  return SessionRuntime{runtime.executor(), runtime.blocking_executor(), runtime.timer_executor(),
                        runtime.worker_count() > 1};
}

// The seed is added first, then the bits are mixed so that neighbouring ids such as 1 and 2 land
// far apart. Addition modulo 2^64, the xor-shifts and the multiplications by odd constants are all
// reversible, so under one seed two different ids keep different 64-bit results. The hash is
// stable only within a session, since the seed is drawn anew for each one.
std::size_t SeededIdHash::operator()(std::size_t id) const noexcept {
  // splitmix64 finaliser over the seeded key.
  std::uint64_t z = static_cast<std::uint64_t>(id) + seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

// Takes over the pieces that new_session_boxed prepared. Missing backends are replaced by the
// default ones, so backends_ is set either way. The registry starts empty with its own random hash
// seed. No task is started here, because the tasks need a weak_ptr to the finished session.
TorrentSession::TorrentSession(Parts parts)
    : runtime_(std::move(parts.runtime)),
      peer_id_(parts.peer_id),
      cancellation_token_(std::move(parts.cancellation_token)),
      listen_port_(parts.listen_port),
      default_output_folder_(std::move(parts.default_output_folder)),
      parent_span_(std::move(parts.parent_span)),
      peer_timeouts_(parts.peer_timeouts),
      extra_trackers_(std::move(parts.extra_trackers)),
      persistence_(std::move(parts.persistence)),
      have_bitfield_store_(std::move(parts.have_bitfield_store)),
      dht_node_(std::move(parts.dht_node)),
      http_client_(std::move(parts.http_client)),
      udp_tracker_hub_(std::move(parts.udp_tracker_hub)),
      connector_(std::move(parts.connector)),
      backends_(parts.backends ? std::move(parts.backends) : default_session_backends()),
      blocklist_(std::move(parts.blocklist)),
      stats_(std::move(parts.stats)),
      initial_check_semaphore_(std::move(parts.initial_check_semaphore)),
      transfer_limits_(std::move(parts.transfer_limits)),
      disk_write_tx_(std::move(parts.disk_write_tx)),
      default_storage_factory_(std::move(parts.default_storage_factory)),
      blocking_sections_(parts.blocking_sections),
      registry_(0, SeededIdHash{random_u64()}) {}

// The last holder is gone: every session task, and every torrent's, ends with the token.
TorrentSession::~TorrentSession() { cancellation_token_.cancel(); }

// Built afresh on each call from the shared connector and the session's blocking policy, so peer
// connections follow the same proxy and the same blocking-section setting as the rest of the
// session.
PeerConnectionSettings TorrentSession::connection_settings() const {
  return PeerConnectionSettings{connector_, BlockingSectionPolicy{blocking_sections_, runtime_.blocking}};
}

// The caller gets a factory of its own: a clone of the configured one, or a filesystem factory
// when none was set. The second case is also the one kind of storage the JSON persistence store
// accepts.
std::unique_ptr<StorageFactory> TorrentSession::storage_factory_copy() const {
  if (default_storage_factory_) return default_storage_factory_->clone_factory();
  return std::make_unique<FilesystemStorageFactory>();
}

// Turns a memory budget in MiB into a number of queue slots, each counted as kDiskJobBytes.
// Multiplying before dividing avoids rounding too early, and the limit test keeps that product
// from wrapping: with a 64-bit size_t the largest accepted budget is 17592186044415 MiB, and one
// more is refused.
Result<std::size_t> disk_write_queue_capacity(std::size_t write_budget_mib) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (write_budget_mib == 0) return fail("write_budget_mib must be at least 1");
  if (write_budget_mib > std::numeric_limits<std::size_t>::max() / kMiB) return fail("write_budget_mib is too large");
  return write_budget_mib * kMiB / kDiskJobBytes;
}

// The single consumer of the deferred-write queue. Jobs run in the order they are received, and
// the next is not taken until the current one has finished. When the channel yields no job the
// loop ends with success.
asio::awaitable<Result<void>> disk_writer(core::Receiver<DiskJob> jobs, BlockingSectionPolicy policy) {
  for (;;) {
    std::optional<DiskJob> job = co_await jobs.async_receive();
    if (!job) co_return Result<void>{};
    VEZADIVO_EVENT(core::Span(), Level::Trace, kSessionTarget, "",
                   core::field("disk_write_rx_queue_len", jobs.len()));
    // The job is moved into a mutable lambda, so it need not be copied and may change its own
    // state while running. Whether it runs in place or on the blocking pool is up to the policy.
    auto run = [job = std::move(*job)]() mutable { job(); };
    co_await run_in_blocking_section(policy, std::move(run));
  }
}

// Does nothing without a store. A failed update is logged and not returned, so a pause or resume
// that has already happened is not reported as failed because its record could not be written.
asio::awaitable<void> update_persistence_metadata(const TorrentSession& session,
                                                  std::shared_ptr<TorrentController> torrent) {
  const auto& store = session.persistence();
  if (!store) co_return;
  // The id is read before the call because torrent is moved into the same argument list, and the
  // order in which arguments are evaluated is not something to rely on.
  const std::size_t id = torrent->id();
  auto updated = co_await store->update_metadata(id, std::move(torrent));
  if (!updated) {
    VEZADIVO_EVENT(core::Span(), Level::Warn, kSessionTarget, "error updating metadata",
                   core::field("storage", store->debug_text()), core::field("error", updated.error().chain_text()));
  }
}

// Builds the parts in dependency order, creates the session object from them, then starts the
// tasks that need it. Until the object exists, a failing step returns at once and the locals clean
// up: the acceptor closes its port, and stop_on_failure cancels the DHT token where it may. Keep
// new fallible steps above the dismissal, or give them their own cleanup.
asio::awaitable<Result<std::shared_ptr<TorrentSession>>> new_session_boxed(SessionRuntime runtime,
                                                                          std::filesystem::path default_output_folder,
                                                                          SessionSettings settings) {
  if (auto checked = check_settings(settings); !checked) co_return fail(std::move(checked.error()));
  std::shared_ptr<SessionBackends> backends =
      settings.backends ? settings.backends : default_session_backends();

  // 1. Peer id and token.
  const core::HashId20 peer_id = settings.peer_id.value_or(core::generate_peer_id(core::kClientCode, core::kPeerIdVersion));
  // A token from the settings is shared with the caller, who can stop the whole session through
  // it. Without one, the session gets a token of its own.
  const core::CancellationToken token = settings.cancellation_token.value_or(core::CancellationToken());

  // 2-3. The TCP listener.
  std::optional<BoundListener> listener;
  // With no port range the session runs without a listener: listen_port stays empty, and neither
  // the listening task nor port forwarding is started later.
  if (settings.listen_ports) {
    auto bound = co_await bind_listener(*settings.listen_ports);
    if (!bound) co_return fail(std::move(bound.error()));
    listener.emplace(std::move(*bound));
  }
  const std::optional<std::uint16_t> listen_port =
      listener ? std::optional<std::uint16_t>(listener->port) : std::nullopt;

  // 4. DHT node. A node that started keeps its own token; should a later step fail, a token that
  // nobody else holds is cancelled so the node stops with the failed start-up.
  std::optional<core::CancellationToken> dht_token;
  // Three cases follow. Without DHT persistence a child token is made, which can be cancelled
  // alone. With persistence and no caller token, the session's own token serves. With persistence
  // and a caller's token, dht_token stays empty, because cancelling would also stop whatever else
  // the caller runs under it.
  if (settings.dht_persistence_disabled) {
    dht_token = token.child_token();
  } else if (!settings.cancellation_token) {
    dht_token = token;
  }
  CancelOnExit stop_on_failure(settings.dht_disabled ? std::nullopt : dht_token);
  auto dht = co_await start_dht(*backends, runtime.executor, settings, token, dht_token);
  if (!dht) co_return fail(std::move(dht.error()));

  // 5. Peer timeouts.
  const PeerTimeouts peer_timeouts = settings.peer_timeouts.value_or(PeerTimeouts{});

  // 6-7. Persistence and have-bitfield stores.
  auto store = co_await open_persistence(settings, runtime);
  if (!store) co_return fail(std::move(store.error()));
  std::shared_ptr<HaveBitfieldStore> have_store;
  // With fastresume the persistence store doubles as the have-bitfield store, so both pointers
  // share one object. Without a store, or with fastresume off, the no-op store stands in and the
  // pointer is never null.
  if (*store && settings.fastresume) {
    have_store = *store;
  } else {
    have_store = std::make_shared<NoopHaveBitfieldStore>();
  }

  // 8. Blocking sections.
  const bool blocking_sections = runtime.multi_threaded;

  // 9. The deferred-write queue.
  std::optional<core::Sender<DiskJob>> disk_tx;
  std::optional<core::Receiver<DiskJob>> disk_rx;
  // Without a budget there is neither a queue nor a writer task, and the session's disk_write_tx
  // stays empty. A budget of zero was refused by check_settings, so what can still fail here is
  // one too large to convert to bytes.
  if (settings.write_budget_mib) {
    auto capacity = disk_write_queue_capacity(*settings.write_budget_mib);
    if (!capacity) co_return fail(std::move(capacity.error()).context("invalid session settings"));
    auto [tx, rx] = core::channel<DiskJob>(*capacity);
    disk_tx.emplace(std::move(tx));
    disk_rx.emplace(std::move(rx));
  }

  // 10. HTTP client and the peer connector, both through the proxy when one is set.
  auto http = build_http_client(settings.proxy_url);
  if (!http) co_return fail(std::move(http.error()));
  auto connector = std::make_shared<const StreamConnector>(http->socks);

  // 11. Blocklist.
  IpBlocklist blocklist = co_await load_session_blocklist(settings.blocklist_source);

  // 12. UDP tracker socket.
  auto hub = co_await backends->udp_tracker_hub(runtime.executor, token);
  if (!hub) co_return fail(std::move(hub.error()).context("error creating UDP tracker client"));

  // 13-16. The session object.
  TorrentSession::Parts parts{
      .runtime = runtime,
      .peer_id = peer_id,
      .cancellation_token = token,
      .listen_port = listen_port,
      .default_output_folder = std::move(default_output_folder),
      .parent_span = settings.parent_span,
      .peer_timeouts = peer_timeouts,
      .extra_trackers = std::move(settings.extra_trackers),
      .persistence = *store,
      .have_bitfield_store = std::move(have_store),
      .dht_node = std::move(*dht),
      .http_client = std::move(http->client),
      .udp_tracker_hub = std::move(*hub),
      .connector = std::move(connector),
      .backends = backends,
      .blocklist = std::move(blocklist),
      .stats = std::make_unique<SessionStats>(core::EngineClock::now()),
      .initial_check_semaphore = core::Semaphore(settings.initial_check_limit.value_or(kConcurrentInitialChecks)),
      .transfer_limits = make_transfer_limits(settings.download_limit_bps, settings.upload_limit_bps),
      .disk_write_tx = std::move(disk_tx),
      .default_storage_factory = std::move(settings.default_storage_factory),
      .blocking_sections = blocking_sections,
  };
  // From here on the session takes over the cleanup, as its destructor cancels the token. If
  // restoring fails below, the tasks already started end once the last holder lets the session go.
  stop_on_failure.dismiss();
  auto session = std::make_shared<TorrentSession>(std::move(parts));

  // 17. Background tasks.
  if (disk_rx) {
    core::spawn_traced_task(runtime.executor, session_task_span(settings.parent_span, "disk_writer", {}), token,
                            disk_writer(std::move(*disk_rx), BlockingSectionPolicy{blocking_sections, runtime.blocking}));
  }
  // The listening task gets a weak_ptr, so it does not keep the session alive. The acceptor moves
  // into the task, but the port number copied out earlier stays usable for the port mapper.
  if (listener) {
    auto span = session_task_span(settings.parent_span, "tcp_listen", {core::field("port", listener->port)});
    core::spawn_traced_task(runtime.executor, span, token,
                            tcp_listen(std::weak_ptr<TorrentSession>(session), std::move(listener->acceptor), span));
  }
  if (listen_port && settings.upnp_port_forwarding) {
    auto span = session_task_span(settings.parent_span, "upnp_forward", {core::field("port", *listen_port)});
    core::spawn_traced_task(runtime.executor, span, token, backends->run_gateway_port_mapper({*listen_port}, span));
  }

  // 18. Stored torrents.
  if (session->persistence()) {
    VEZADIVO_EVENT(core::Span(), Level::Info, kSessionTarget,
                   fmt::format("will use {} for session persistence", session->persistence()->debug_text()));
    if (auto restored = co_await restore_stored_torrents(session); !restored) co_return fail(std::move(restored.error()));
  }

  // 19. Session speeds.
  core::spawn_traced_task(runtime.executor,
                          VEZADIVO_SPAN(Level::Error, kSessionStatsTarget, "speed_estimator", settings.parent_span),
                          token, speed_estimator(std::weak_ptr<TorrentSession>(session)));
  co_return session;
}

// Samples the transfer counters about once a second for as long as the session exists. The running
// totals are passed in, and the estimators derive the speed from successive samples. The first
// sample is taken at once, because the first deadline is the current time.
asio::awaitable<Result<void>> speed_estimator(std::weak_ptr<TorrentSession> weak) {
  const auto executor = co_await asio::this_coro::executor;
  core::Timer timer(executor);
  core::Instant next = core::EngineClock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(core::use_stoppable);
    {
      // The strong reference lives only inside this block. Held across the timer wait, it would
      // keep the session alive for ever, and the destructor that cancels the tasks would never
      // run.
      const auto session = weak.lock();
      if (!session) co_return fail("session is dead");
      const core::Instant now = core::EngineClock::now();
      SessionStats& stats = session->stats();
      // Relaxed loads are enough, since each counter is read for its own value and no other data
      // is published through it. One timestamp serves both directions, so the two speeds cover the
      // same interval.
      stats.download_speed.record_transfer_sample(stats.counters->received_bytes.load(std::memory_order_relaxed),
                                                  std::nullopt, now);
      stats.upload_speed.record_transfer_sample(stats.counters->uploaded_bytes.load(std::memory_order_relaxed),
                                                std::nullopt, now);
    }
    // Missed ticks are skipped, not caught up.
    next += std::chrono::seconds(1);
    // A tick due at 10.0 s whose work ends at 12.3 s gives 11.0 s as the next deadline. That has
    // passed, so the deadline becomes 12.3 s: one sample is taken at once, the following one is
    // due at 13.3 s, and no burst makes up for the gap.
    if (const core::Instant now = core::EngineClock::now(); next < now) next = now;
  }
}

}  // namespace vezadivo
