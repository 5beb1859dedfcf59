// AddPortMapping requests, and the loop that renews a mapping every half lease.
#include "vezadivo_upnp/port_mapping.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/stoppable.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using core::Level;

// The address as a gateway expects it inside the body: no brackets, no scope.
std::string pm_address_text(ip::address address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // A nonzero scope would be printed as a suffix, as in "fe80::1%2"; with it cleared the text is
    // "fe80::1". The address was passed by value, so the caller's keeps its scope.
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

// Fractions are cut off, so 1.9 s gives 1 and 0.9 s gives 0. A negative duration also gives 0,
// where a bare cast to unsigned would wrap to a huge lease.
std::uint64_t pm_whole_seconds(core::Duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

// The one port fills both the external and the internal field, so a port is mapped to the same
// number on local_ip. The service name must stay the one add_port_mapping puts in its SOAPAction
// header.
std::string add_port_mapping_body(const ip::address& local_ip, std::uint16_t port, std::uint64_t lease_seconds) {
  return fmt::format(
      "\n"
      "        <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "            <s:Body>\n"
      "                <u:AddPortMapping xmlns:u=\"{0}\">\n"
      "                    <NewRemoteHost></NewRemoteHost>\n"
      "                    <NewExternalPort>{1}</NewExternalPort>\n"
      "                    <NewProtocol>TCP</NewProtocol>\n"
      "                    <NewInternalPort>{1}</NewInternalPort>\n"
      "                    <NewInternalClient>{2}</NewInternalClient>\n"
      "                    <NewEnabled>1</NewEnabled>\n"
      "                    <NewPortMappingDescription>{3}</NewPortMappingDescription>\n"
      "                    <NewLeaseDuration>{4}</NewLeaseDuration>\n"
      "                </u:AddPortMapping>\n"
      "            </s:Body>\n"
      "        </s:Envelope>\n"
      "    ",
      kWanIpConnectionService, port, pm_address_text(local_ip), kPortMappingDescription, lease_seconds);
}

// Halves the lease without floating point, seconds and remainder apart. A lease of 3 s and 5 ns
// gives 1 s + 2 ns, then 500 ms for the odd second: 1.500000002 s. A lease of 1 ns gives zero,
// which keep_port_mapped refuses.
core::Duration port_mapping_renewal_period(core::Duration lease) {
  using namespace std::chrono;
  if (lease <= core::Duration::zero()) return core::Duration::zero();
  const auto whole = duration_cast<seconds>(lease);
  const auto nanos = duration_cast<nanoseconds>(lease - whole);
  core::Duration half = seconds(whole.count() / 2) + nanoseconds(nanos.count() / 2);
  // Integer division dropped half a second from an odd count of seconds; this puts it back.
  if (whole.count() % 2 == 1) half += milliseconds(500);
  return half;
}

// The URL, address and span are taken by value so that they live in the coroutine's frame across
// its suspensions, whatever the caller does with its own.
asio::awaitable<Result<void>> add_port_mapping(std::string control_url, ip::address local_ip, std::uint16_t port,
                                               core::Duration lease, core::Span span) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::move(control_url);
  request.headers.emplace_back("Content-Type", "text/xml");
  // The double quotes are part of the header's value.
  request.headers.emplace_back("SOAPAction", fmt::format("\"{}#AddPortMapping\"", kWanIpConnectionService));
  request.body = add_port_mapping_body(local_ip, port, pm_whole_seconds(lease));
  request.connect_timeout = kPortMappingConnectTimeout;
  request.total_timeout = kPortMappingTotalTimeout;

  // A client of its own: no proxy of the session's, no connection shared with other loops.
  auto client = core::make_http_client();
  if (!client) co_return fail(std::move(client.error()).context("error sending"));
  // Held in this frame so that the client outlives the request awaited on it.
  const std::shared_ptr<core::HttpClient> http = std::move(*client);
  auto response = co_await http->request(std::move(request));
  if (!response) {
    // A body failure means the gateway had begun to answer, so the error speaks of reading and not
    // of sending. The kind is read before the error is moved from on the next line.
    const bool answered = response.error().is<core::HttpBodyFailure>();
    co_return fail(std::move(response.error()).context(answered ? "error reading response text" : "error sending"));
  }

  const long status = response->status;
  VEZADIVO_EVENT(span, Level::Trace, kUpnpTarget, "AddPortMapping response", core::field("status", status),
                 core::field("text", response->body));
  // The status alone decides, and any 2xx counts. The body is traced above but not examined.
  if (status >= 200 && status <= 299) {
    VEZADIVO_EVENT(span, Level::Debug, kUpnpTarget, "successfully port forwarded",
                   core::field("local_ip", pm_address_text(local_ip)), core::field("port", port));
    co_return Result<void>{};
  }
  co_return fail(fmt::format("failed port forwarding: {} {}", status, core::http_reason_phrase(status)));
}

// Once the period is known to be nonzero the loop has no exit of its own: it runs until the
// coroutine is stopped. A failed request is logged and the next tick tries again.
asio::awaitable<void> keep_port_mapped(std::string control_url, ip::address local_ip, std::uint16_t port,
                                       core::Duration lease, core::Span span) {
  const core::Duration period = port_mapping_renewal_period(lease);
  if (period == core::Duration::zero()) {
    // A zero period would send requests without pause.
    VEZADIVO_EVENT(span, Level::Error, kUpnpTarget, "bug: a lease under 2 ns cannot be renewed");
    co_return;
  }
  core::Timer timer(co_await asio::this_coro::executor);
  // The first tick is due now, so the mapping is requested at once and not half a lease later.
  core::Instant due = core::EngineClock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(core::use_stoppable);
    // With a period of 10 s and a first request that takes 25 s, the ticks due at 10 s and 20 s
    // run straight away, and the one at 30 s is waited for.
    due += period;  // from the tick's due time, so missed ticks are caught up
    // The URL is copied, not moved, because each round needs it again.
    const auto result = co_await add_port_mapping(control_url, local_ip, port, lease, span);
    if (!result) {
      VEZADIVO_EVENT(span, Level::Warn, kUpnpTarget,
                     fmt::format("failed to forward port: {}", result.error().chain_text()));
    }
  }
}

}  // namespace vezadivo::upnp
