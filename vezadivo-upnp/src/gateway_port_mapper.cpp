// The port mapper's run loop: search, description fetches and endpoint workers, all children of one
// coroutine.
#include "vezadivo_upnp/gateway_port_mapper.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <exception>
#include <unordered_set>
#include <utility>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/child_tasks.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_upnp/description.hpp"
#include "vezadivo_upnp/names.hpp"
#include "vezadivo_upnp/port_mapping.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using core::Level;

// A fetch that ended: its location is free again, and the description is there unless the fetch
// failed (it has logged why) or was stopped.
struct GpmFetchEnd {
  std::string location;
  std::optional<GatewayDescription> description;
};

// The run loop's state; it lives in run_forever's frame and only its strand touches it.
class GpmRunLoop {
 public:
  GpmRunLoop(const GatewayPortMapper& mapper, core::Span span, core::Receiver<SsdpResponse> locations,
             const asio::any_io_executor& executor)
      : mapper(mapper),
        span(std::move(span)),
        locations(std::move(locations)),
        fetches(executor, core::CancellationToken()),
        workers(executor, core::CancellationToken()) {}

  const GatewayPortMapper& mapper;
  const core::Span span;
  const core::Receiver<SsdpResponse> locations;
  core::ChildTasks<GpmFetchEnd> fetches;
  core::ChildTasks<> workers;
  std::unordered_set<std::string> served;    // control URLs that have their worker; only grows
  std::unordered_set<std::string> fetching;  // locations of the fetches under way
};

asio::cancellation_type_t gpm_no_cancellation(asio::cancellation_type_t) { return asio::cancellation_type::none; }

asio::awaitable<Result<void>> gpm_port_loop(const GatewayPortMapper& mapper, std::string control_url,
                                            ip::address local_ip, std::uint16_t port, core::Span parent) {
  co_await port_mapping_task(mapper, std::move(control_url), local_ip, port, std::move(parent));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> gpm_worker(core::Span span, boost::urls::url control_url, ip::address local_ip,
                                         const GatewayPortMapper& mapper) {
  co_await map_ports_on_endpoint(std::move(span), std::move(control_url), local_ip, mapper);
  co_return Result<void>{};
}

void gpm_start_fetch(GpmRunLoop& loop, SsdpResponse response) {
  std::string location(response.location.buffer());
  // A gateway answers each search once per interface and the next cycle asks again: a location
  // already under way, or one past the bound, is skipped and comes back with a later reply.
  if (loop.fetching.contains(location)) {
    VEZADIVO_EVENT(loop.span, Level::Debug, kUpnpTarget,
                   fmt::format("description at {} is already being fetched", location));
    return;
  }
  if (loop.fetching.size() >= kMaxConcurrentDescriptionFetches) {
    VEZADIVO_EVENT(loop.span, Level::Debug, kUpnpTarget,
                   fmt::format("{} descriptions are being fetched, dropping {}", loop.fetching.size(), location));
    return;
  }
  core::Span span =
      VEZADIVO_SPAN(Level::Error, kUpnpTarget, "parse endpoint", loop.span, core::field("location", location));
  loop.fetching.insert(location);
  loop.fetches.start(fetch_root_description(std::move(response), std::move(span)),
                     [location = std::move(location)](Result<GatewayDescription> fetched) {
                       GpmFetchEnd end{location, std::nullopt};
                       if (fetched) end.description.emplace(std::move(*fetched));
                       return end;
                     });
}

void gpm_serve_description(GpmRunLoop& loop, const GatewayDescription& description) {
  std::optional<ip::address> local_ip;  // found once per description, for all its endpoints
  auto walk = walk_endpoint_services(description, loop.span);
  while (auto endpoint = iter_upnp_services(walk)) {
    std::string key(endpoint->control_url.buffer());
    if (loop.served.contains(key)) {
      VEZADIVO_EVENT(endpoint->span, Level::Debug, kUpnpTarget, fmt::format("already spawned for {}", key));
      continue;
    }
    if (!local_ip) {
      const auto& gateway = description.response.received_from;
      auto found = local_ip_for_gateway(gateway, endpoint->span, loop.mapper.options().list_interfaces);
      if (!found) {
        // Nothing of this description is marked served, so the gateway's next reply tries again.
        VEZADIVO_EVENT(endpoint->span, Level::Warn, kUpnpTarget,
                       fmt::format("failed to determine local IP for endpoint at {}: {}",
                                   description.response.location.buffer(), found.error().chain_text()));
        return;
      }
      local_ip = *found;
    }
    loop.served.insert(std::move(key));
    loop.workers.start(gpm_worker(std::move(endpoint->span), std::move(endpoint->control_url), *local_ip, loop.mapper));
  }
}

// The wait over replies, fetches and workers, afresh after each value, from a random branch. An
// empty set's branch simply waits until a child is started and ends. The search runs beside it.
asio::awaitable<void> gpm_handle_forever(GpmRunLoop& loop) {
  for (;;) {
    auto reply = loop.locations.async_receive();
    auto fetched = loop.fetches.next_finished();
    auto worker_ended = loop.workers.next_finished();
    auto selected = co_await core::fair_select(std::move(reply), std::move(fetched), std::move(worker_ended));
    if (auto& received = selected.get<0>()) {
      if (!*received) co_return;  // the search is gone, which it never is while it runs
      gpm_start_fetch(loop, std::move(**received));
    }
    if (auto& ended = selected.get<1>(); ended && *ended) {
      loop.fetching.erase((*ended)->location);
      if ((*ended)->description) gpm_serve_description(loop, *(*ended)->description);
    }
    // A worker that ended is dropped; its control URL stays served.
  }
}

}  // namespace

Result<GatewayPortMapper> gateway_port_mapper_new(std::vector<std::uint16_t> ports,
                                                  std::optional<GatewayPortMapperOptions> options) {
  if (ports.empty()) return fail("empty ports");
  return GatewayPortMapper(std::move(ports), options ? std::move(*options) : GatewayPortMapperOptions{});
}

asio::awaitable<void> run_forever(const GatewayPortMapper& mapper, core::Span span) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto channel = core::unbounded_channel<SsdpResponse>();
  GpmRunLoop loop(mapper, span, std::move(channel.second), executor);
  std::exception_ptr stopped;
  try {
    const GatewayPortMapperOptions& options = mapper.options();
    auto search = ssdp_search_loop(options.search_interval, options.search_timeout, std::move(channel.first),
                                   options.search_addresses, span);
    auto handling = gpm_handle_forever(loop);
    co_await core::fair_select(std::move(search), std::move(handling));
  } catch (...) {
    stopped = std::current_exception();
  }
  // No fetch or worker outlives the loop; a stopped loop waits for them unstoppably, which is brief.
  co_await asio::this_coro::reset_cancellation_state(gpm_no_cancellation);
  co_await loop.fetches.stop_all();
  co_await loop.workers.stop_all();
  if (stopped) std::rethrow_exception(stopped);
}

asio::awaitable<Result<void>> run_gateway_port_mapper(std::vector<std::uint16_t> ports,
                                                      std::optional<GatewayPortMapperOptions> options,
                                                      core::Span span) {
  auto mapper = gateway_port_mapper_new(std::move(ports), std::move(options));
  if (!mapper) co_return fail(std::move(mapper.error()));
  co_await run_forever(*mapper, span);
  co_return fail(Error::bug("the SSDP search ended"));
}

asio::awaitable<void> map_ports_on_endpoint(core::Span span, boost::urls::url control_url, ip::address local_ip,
                                            const GatewayPortMapper& mapper) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  core::ChildTasks<> loops(executor, core::CancellationToken());
  const std::string url(control_url.buffer());
  for (const std::uint16_t port : mapper.ports()) loops.start(gpm_port_loop(mapper, url, local_ip, port, span));
  std::exception_ptr stopped;
  try {
    while (loops.running() > 0) {
      const auto ended = co_await loops.next_finished();
      if (!ended) break;
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(gpm_no_cancellation);
  co_await loops.stop_all();
  if (stopped) std::rethrow_exception(stopped);
}

asio::awaitable<void> port_mapping_task(const GatewayPortMapper& mapper, std::string control_url,
                                        ip::address local_ip, std::uint16_t port, core::Span parent) {
  core::Span span = VEZADIVO_SPAN(Level::Error, kUpnpTarget, "manage_port", parent, core::field("port", port));
  co_await keep_port_mapped(std::move(control_url), local_ip, port, mapper.options().lease_time, std::move(span));
}

}  // namespace vezadivo::upnp
