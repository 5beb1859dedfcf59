// SSDP discovery: the M-SEARCH request, a strict reader of reply heads, and the search loop.
#include "vezadivo_upnp/ssdp.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "url.hpp"
#include "utf8.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- the reply head ----

struct SsdpHeaderView {
  // Both views point into the bytes given to the reader, so they must not be used after the
  // receive buffer is refilled.
  std::string_view name;
  std::string_view value;
};

// Views into the datagram; the headers sit in fixed slots, so reading a reply allocates nothing.
struct SsdpHead {
  // These are filled in reading order, so the first empty one shows where the bytes ran out.
  std::optional<std::uint8_t> minor_version;
  std::optional<std::uint16_t> code;
  std::optional<std::string_view> reason;
  // Slots from header_count on are blank; go through headers(), which leaves them out.
  std::array<SsdpHeaderView, kSsdpMaxHeaders> slots{};
  std::size_t header_count = 0;

  [[nodiscard]] std::span<const SsdpHeaderView> headers() const { return {slots.data(), header_count}; }
};

// The characters HTTP allows in a header name. Space, colon and control characters are not among
// them, so a folded line that begins with a space is refused as a bad name.
bool ssdp_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Visible characters, space and tab, and bytes of 0x80 and above (left for the caller to decode).
bool ssdp_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Reads a head: "HTTP/1.x NNN reason", then "name: value" lines, each ended by CRLF or LF, up to an
// empty line. Running out of bytes is not an error: what was complete by then is kept (a line cut
// off is dropped whole). Anything malformed is.
class SsdpHeadReader {
 public:
  explicit SsdpHeadReader(std::string_view bytes) : bytes_(bytes) {}

  // A successful result may be partial, even wholly empty, so callers must check the fields they
  // need. ssdp_parse_response does so for the code and the location.
  Result<SsdpHead> read() {
    SsdpHead head;
    constexpr std::string_view kVersionPrefix = "HTTP/1.";
    // The bytes are matched one at a time so that a cut and a mismatch stay apart: "HTT" returns
    // an empty head, "HTX" is an error.
    for (const char expected : kVersionPrefix) {
      if (at_end()) return head;
      if (next() != expected) return fail("invalid HTTP version");
    }
    if (at_end()) return head;
    const char minor = next();
    if (minor != '0' && minor != '1') return fail("invalid HTTP version");
    head.minor_version = static_cast<std::uint8_t>(minor - '0');
    if (at_end()) return head;
    if (next() != ' ') return fail("invalid status line");
    std::uint16_t code = 0;
    // The code is stored after its third digit, so a datagram cut at "HTTP/1.1 20" leaves it empty
    // instead of 20. Three digits reach 999 at most, which fits the type.
    for (int digit = 0; digit < 3; ++digit) {
      if (at_end()) return head;
      const char c = next();
      if (c < '0' || c > '9') return fail("invalid status code");
      code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
    }
    head.code = code;
    if (at_end()) return head;
    std::string_view reason;
    // The reason may be missing: "HTTP/1.1 200" followed by CRLF gives an empty one. A fourth
    // digit, as in "2000", is no space and no line end, so line_end refuses it.
    if (peek() == ' ') {
      ++at_;
      const std::size_t start = at_;
      while (!at_end() && peek() != '\r' && peek() != '\n') {
        if (!ssdp_field_char(static_cast<unsigned char>(next()))) return fail("invalid reason phrase");
      }
      reason = bytes_.substr(start, at_ - start);
    }
    auto ended = line_end();
    if (!ended) return fail(std::move(ended.error()));
    // The line's end did not arrive, so the reason may be cut short and is left out; the code
    // before it is kept.
    if (!*ended) return head;
    head.reason = reason;

    for (;;) {
      if (at_end()) return head;
      if (peek() == '\r' || peek() == '\n') {
        // The empty line: the head is complete.
        auto closed = line_end();
        // The result's value is not looked at: a lone CR at the very end still counts as the empty
        // line, as nothing more is needed. Bytes after the empty line are not read.
        if (!closed) return fail(std::move(closed.error()));
        return head;
      }
      // This stands after the test for the empty line, so a head with exactly kSsdpMaxHeaders
      // headers is accepted and one more is an error. It also keeps the write to slots below
      // within the array.
      if (head.header_count == kSsdpMaxHeaders) return fail("too many headers");
      const std::size_t name_start = at_;
      // CR and LF are not name characters, so a line without a colon fails here and the search
      // cannot run on into the next line.
      while (!at_end() && peek() != ':') {
        if (!ssdp_token_char(static_cast<unsigned char>(next()))) return fail("invalid header name");
      }
      if (at_end()) return head;
      const std::string_view name = bytes_.substr(name_start, at_ - name_start);
      // A line that starts with its colon passes the loop above without a step, so the empty name
      // is caught here.
      if (name.empty()) return fail("invalid header name");
      ++at_;  // the colon
      while (!at_end() && (peek() == ' ' || peek() == '\t')) ++at_;
      const std::size_t value_start = at_;
      while (!at_end() && peek() != '\r' && peek() != '\n') {
        if (!ssdp_field_char(static_cast<unsigned char>(next()))) return fail("invalid header value");
      }
      // Blanks before the value were skipped and those after it are trimmed, so "ST:  abc " yields
      // "abc". A value of blanks alone becomes empty and is still stored.
      std::string_view value = bytes_.substr(value_start, at_ - value_start);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      auto header_ended = line_end();
      if (!header_ended) return fail(std::move(header_ended.error()));
      if (!*header_ended) return head;
      // Stored after its line end was seen, so a cut value, such as half a URL, does not pass for
      // a whole one.
      head.slots[head.header_count++] = {name, value};
    }
  }

 private:
  [[nodiscard]] bool at_end() const { return at_ >= bytes_.size(); }
  // Neither peek nor next checks the bounds; each use has to follow an at_end test.
  [[nodiscard]] char peek() const { return bytes_[at_]; }
  char next() { return bytes_[at_++]; }

  // Consumes CRLF or LF: true when it was there, false when the bytes ran out first.
  Result<bool> line_end() {
    // Three outcomes: true for a complete line end, false for bytes that ran out, even between CR
    // and LF, and an error for anything else, such as a CR followed by a letter.
    if (at_end()) return false;
    if (peek() == '\n') {
      ++at_;
      return true;
    }
    if (peek() != '\r') return fail("invalid token");
    ++at_;
    if (at_end()) return false;
    if (next() != '\n') return fail("invalid new line");
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Text for the trace, for example "HTTP/1.1 200 OK [ST: abc]", with "?" for a missing minor
// version. The reader lets bytes of 0x80 and above through, so reason, names and values are
// escaped.
std::string ssdp_head_text(const SsdpHead& head) {
  std::string out = "HTTP/1.";
  out += head.minor_version ? fmt::format("{}", *head.minor_version) : "?";
  if (head.code) out += fmt::format(" {}", *head.code);
  if (head.reason) out += " " + detail::escaped_bytes(*head.reason);
  out += " [";
  bool first = true;
  for (const auto& header : head.headers()) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", detail::escaped_bytes(header.name), detail::escaped_bytes(header.value));
  }
  out += "]";
  return out;
}

// Gives "Some(404)" for a code that was read and "None" for a head cut before it.
std::string ssdp_code_text(const std::optional<std::uint16_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// ---- the search ----

asio::awaitable<void> ssdp_wait_deadline(core::Timer& deadline) {
  // Wraps the timer wait in a coroutine so that it can be one branch of the select in
  // ssdp_recv_or_timeout.
  co_await deadline.async_wait(core::use_stoppable);
}

asio::awaitable<SsdpWaitOutcome> ssdp_receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer) {
  // The receive writes the sender here while the coroutine is suspended; as a local of the frame
  // it lives long enough.
  udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t length = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                                core::redirect_unless_stopped(ec));
  // A socket error becomes an ordinary outcome, so the cycle can go on to its deadline instead of
  // being ended by an exception.
  if (ec) co_return ssdp_wait::ReceiveFailed{ec};
  co_return ssdp_wait::Received{length, from};
}

// One search: a fresh socket, one request, then replies until the deadline. Bind and send failures
// and a closed channel are returned as errors; a bad reply or a failed receive is not.
asio::awaitable<Result<void>> ssdp_search_cycle(core::Duration search_timeout,
                                                const core::UnboundedSender<SsdpResponse>& locations,
                                                const SsdpSearchAddresses& addresses, const core::Span& span) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(addresses.bind.protocol(), ec);
  // Skipped when the open failed, so ec still holds the first error for the check below.
  if (!ec) socket.bind(addresses.bind, ec);
  if (ec) co_return fail(Error(ec.message()).context("failed to bind UDP socket"));

  // The buffer passed to the send merely refers to this string, so it needs a name and must
  // outlive the await.
  const std::string request = format_msearch(kWanIpConnectionService);
  co_await socket.async_send_to(asio::buffer(request), addresses.destination, core::redirect_unless_stopped(ec));
  if (ec) co_return fail(Error(ec.message()).context("failed to send SSDP search request"));

  std::array<std::uint8_t, kSsdpReceiveBuffer> buffer{};
  std::uint32_t replies = 0;
  core::Timer deadline(executor);
  // Set once, after the request went out, and not moved by replies: with a timeout of 10 s, a
  // reply at 9 s leaves 1 s. A stream of replies cannot prolong the cycle.
  deadline.expires_after(search_timeout);
  bool read_socket = true;
  for (;;) {
    const SsdpWaitOutcome outcome = co_await ssdp_recv_or_timeout(socket, deadline, buffer, read_socket);
    if (std::holds_alternative<ssdp_wait::TimedOut>(outcome)) break;
    // A socket that keeps failing would complete each wait at once and spin this loop, so reading
    // is switched off and the timer alone is awaited.
    if (std::holds_alternative<ssdp_wait::ReceiveFailed>(outcome)) {
      // Nothing more is read this cycle; it ends with its deadline as usual.
      read_socket = false;
      continue;
    }
    const auto& received = std::get<ssdp_wait::Received>(outcome);
    // Covers just the bytes received; the rest of the buffer may hold an earlier, longer reply.
    // The view is good until the next receive.
    const std::span<const std::uint8_t> datagram(buffer.data(), received.length);
    auto parsed = ssdp_parse_response(datagram, received.from, span);
    // One malformed reply costs only itself: it is logged, with its bytes escaped because they can
    // be anything, and the wait goes on.
    if (!parsed) {
      VEZADIVO_EVENT(span, core::Level::Warn, kUpnpTarget, "failed to parse SSDP response",
                     core::field("error", parsed.error().report_text()),
                     core::field("response", detail::escaped_bytes(std::string_view(
                                                 reinterpret_cast<const char*>(datagram.data()), datagram.size()))));
      continue;
    }
    // A refused send means there is nobody left to take replies, so the cycle ends before its
    // deadline.
    if (!locations.send(std::move(*parsed))) co_return fail("channel closed");
    // Counts replies handed on, not distinct gateways: one that answers twice adds two. At its
    // maximum the count stays put instead of wrapping to 0.
    if (replies < std::numeric_limits<std::uint32_t>::max()) ++replies;
  }
  VEZADIVO_EVENT(span, core::Level::Debug, kUpnpTarget, fmt::format("discovered {} endpoints", replies));
  socket.close(ec);
  co_return Result<void>{};
}

}  // namespace

// Each line ends in CRLF and an empty line closes the request. The Host line is fixed text; it
// does not follow the destination the cycle sends to.
std::string format_msearch(std::string_view search_target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\nST: {}\r\n\r\n",
      search_target);
}

// The checks run from the outside in: head, status code, location, URL. The sender's endpoint is
// kept with the URL because the local address is later chosen relative to it.
Result<SsdpResponse> ssdp_parse_response(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                                         const core::Span& span) {
  const std::string_view bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  auto head = SsdpHeadReader(bytes).read();
  if (!head) return fail(std::move(head.error()).context("error parsing response"));
  VEZADIVO_EVENT(span, core::Level::Trace, kUpnpTarget, "parsed SSDP response",
                 core::field("resp", ssdp_head_text(*head)));

  // An empty optional is not equal to 200, so a head cut before its code is refused here too,
  // reported as "None".
  if (head->code != 200) return fail(fmt::format("bad response code {}, expected 200", ssdp_code_text(head->code)));

  std::optional<std::string_view> location;
  for (const auto& header : head->headers()) {
    if (header.name != "location" && header.name != "LOCATION" && header.name != "Location") continue;
    // Runs before the value is stored, so the error text built from the location below is known to
    // be valid UTF-8. One bad location header fails the reply, even if another is good.
    if (const auto bad = detail::first_invalid_utf8(header.value)) {
      return fail(
          Error(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("bad utf-8 in location header"));
    }
    // The loop goes on after a match, so with several location headers the last one is used.
    location = header.value;
  }
  // Also reached when the datagram was cut before the location line was complete, since the reader
  // drops such a line.
  if (!location) return fail("missing location header");

  auto url = detail::parse_absolute_url(*location);
  if (!url) return fail(std::move(url.error()).context(fmt::format("failed parsing location {}", *location)));
  return SsdpResponse{std::move(*url), from};
}

asio::awaitable<SsdpWaitOutcome> ssdp_recv_or_timeout(udp::socket& socket, core::Timer& deadline,
                                                      std::span<std::uint8_t> buffer, bool read_socket) {
  // Without this branch a failed socket would win the select again and again; here the deadline is
  // the sole way out.
  if (!read_socket) {
    co_await ssdp_wait_deadline(deadline);
    co_return ssdp_wait::TimedOut{};
  }
  // Neither coroutine runs yet: an awaitable starts when it is awaited, so both begin together
  // inside the select.
  auto timer = ssdp_wait_deadline(deadline);
  auto datagram = ssdp_receive_datagram(socket, buffer);
  auto selected = co_await core::fair_select(std::move(timer), std::move(datagram));
  // A datagram that came together with the deadline is still handed over; the deadline, already
  // past, ends the next wait at once.
  if (auto& received = selected.get<1>()) co_return std::move(*received);
  co_return ssdp_wait::TimedOut{};
}

// Cycles run one after another on this coroutine and do not overlap. The loop has no exit of its
// own and runs until stopped; a failed cycle is logged and the next tick searches again.
asio::awaitable<void> ssdp_search_loop(core::Duration search_interval, core::Duration search_timeout,
                                       core::UnboundedSender<SsdpResponse> locations, SsdpSearchAddresses addresses,
                                       core::Span span) {
  // A zero period would search without pause; the mapper's options never hold one.
  if (search_interval <= core::Duration::zero()) search_interval = std::chrono::seconds(1);
  const auto executor = co_await asio::this_coro::executor;
  core::Timer ticks(executor);
  // Ticks fall on whole periods after the first, which is due at once; one missed while a cycle ran
  // is due in the past, so the wait for it ends at once.
  core::Instant next_tick = core::EngineClock::now();
  for (;;) {
    ticks.expires_at(next_tick);
    co_await ticks.async_wait(core::use_stoppable);
    // Counted from the due time, not from the end of the cycle. With an interval of 60 s and
    // cycles of 10 s, searches start at 0, 60 and 120 s; with an interval of 5 s and cycles of 12
    // s they run back to back.
    next_tick += search_interval;
    // The channel's sender is lent to each cycle by reference and stays owned by this frame, so
    // the receiving side sees it open between cycles.
    auto cycle = co_await ssdp_search_cycle(search_timeout, locations, addresses, span);
    if (!cycle) {
      VEZADIVO_EVENT(span, core::Level::Warn, kUpnpTarget,
                     fmt::format("failed to run discovery: {}", cycle.error().chain_text()));
    }
  }
}

}  // namespace vezadivo::upnp
