// A real UPnP gateway (Debian's miniupnpd) in a network namespace of its own: our renewal loop, and then
// the whole mapper from its multicast search on, map a port on it toward the address we choose for
// it, and the gateway then forwards that port.
//
// Each test runs this program again inside the namespace (through miniupnpd_netns.sh) and only there
// talks to the gateway; it skips where the machine cannot make the namespace or lacks the programs.
#include "vezadivo_upnp/gateway_port_mapper.hpp"
#include "vezadivo_upnp/local_ip.hpp"
#include "vezadivo_upnp/port_mapping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>

#include <fmt/format.h>

#include "http_test_server.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 16881;
constexpr std::uint16_t kMapperPort = 16882;
constexpr int kSkipStatus = 77;

struct CommandRun {
  int status = -1;
  std::string output;  // standard output and error together
};

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.output.append(chunk.data(), n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string this_program() {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// The control URL of the description's WANIPConnection:1 service; miniupnpd writes it as a path.
std::string control_url_in(std::string_view description, std::string_view base) {
  const auto service = description.find("<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>");
  const auto start = description.find("<controlURL>", service);
  const auto end = description.find("</controlURL>", start);
  if (service == std::string_view::npos || start == std::string_view::npos || end == std::string_view::npos) return {};
  const auto path = description.substr(start + 12, end - start - 12);
  return std::string(base) + std::string(path);
}

// Whether the gateway's ruleset forwards the port to the address; the ruleset's text otherwise.
std::optional<std::string> missing_dnat_rule(std::uint16_t port, const std::string& to_ip) {
  const auto rules = run_command("nft list ruleset");
  if (rules.status != 0) return rules.output;
  std::string_view text = rules.output;
  while (!text.empty()) {
    const auto line = text.substr(0, text.find('\n'));
    if (line.find("dnat") != std::string_view::npos &&
        line.find(fmt::format("dport {} ", port)) != std::string_view::npos &&
        line.find(fmt::format("{}:{}", to_ip, port)) != std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  return rules.output;
}

// Runs the current test again inside the gateway's namespace.
CommandRun rerun_beside_the_gateway() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return run_command(fmt::format("MINIUPNPD_NETNS_TIMEOUT=60 {} {} --gtest_filter={}.{}",
                                 shell_quoted(VEZADIVO_UPNP_NETNS_SCRIPT), shell_quoted(this_program()),
                                 test->test_suite_name(), test->name()));
}

void expect_passed_beside_the_gateway(const CommandRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// The mapping outcome as the events tell it: the gateway's answers and our verdicts.
std::string mapping_outcome(const core::CapturingSink& sink) {
  std::string outcome;
  for (const auto& e : sink.events()) {
    const bool told = e.message == "AddPortMapping response" || e.message == "successfully port forwarded" ||
                      e.level <= core::Level::Warn;
    if (!told) continue;
    outcome += e.message;
    for (const auto& f : e.fields) outcome += fmt::format(" {}={}", f.name, f.name == "text" ? "..." : f.value);
    outcome += "\n";
  }
  return outcome;
}

// Waits for the first mapping to succeed, or for any warning.
bool mapping_answered(const core::CapturingSink& sink) {
  return sink.wait_until(
      [](const auto& events) {
        return std::ranges::any_of(events, [](const core::CapturedEvent& e) {
          return e.message == "successfully port forwarded" || e.level == core::Level::Warn;
        });
      },
      20s);
}

// Runs `mapping` on the loop until the gateway has answered it, then checks the answer and that the
// gateway forwards `port` to `lan_ip`.
void expect_port_mapped(core::http_testing::LoopbackHttp& io, asio::awaitable<Result<void>> mapping,
                        std::uint16_t port, const std::string& lan_ip) {
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink, core::Level::Trace);
  core::CancellationToken stop;
  auto run = asio::co_spawn(asio::make_strand(io.io()), core::cancellable_task(stop, std::move(mapping)),
                            asio::use_future);
  const bool answered = mapping_answered(*sink);
  stop.cancel();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  core::set_log_sink(nullptr);
  ASSERT_TRUE(answered);

  EXPECT_EQ(mapping_outcome(*sink), fmt::format("AddPortMapping response status=200 text=...\n"
                                                "successfully port forwarded local_ip={} port={}\n",
                                                lan_ip, port));
  const auto missing = missing_dnat_rule(port, lan_ip);
  EXPECT_FALSE(missing) << *missing;
}

asio::awaitable<Result<void>> keep_mapped_until_stopped(std::string control_url, ip::address local_ip) {
  co_await keep_port_mapped(std::move(control_url), local_ip, kPort, 60s);
  co_return Result<void>{};
}

// Beside the gateway, inside the namespace.
void map_a_port_on_the_gateway(const std::string& lan_ip, const std::string& http_port) {
  const auto local_ip = local_ip_for_gateway(ip::udp::endpoint(ip::make_address(lan_ip), 1900));
  ASSERT_TRUE(local_ip) << local_ip.error().chain_text();
  EXPECT_EQ(local_ip->to_string(), lan_ip);  // the gateway's LAN address is this namespace's own

  core::http_testing::LoopbackHttp io;  // its thread runs the loop; its server stays unused
  const std::string base = fmt::format("http://{}:{}", lan_ip, http_port);
  auto client = core::make_http_client();
  ASSERT_TRUE(client) << client.error().chain_text();
  const auto description = io.fetch(**client, core::http_testing::get(base + "/rootDesc.xml"));
  ASSERT_TRUE(description) << description.error().chain_text();
  const std::string control_url = control_url_in(description->body, base);
  ASSERT_FALSE(control_url.empty()) << description->body;

  expect_port_mapped(io, keep_mapped_until_stopped(control_url, *local_ip), kPort, lan_ip);
}

// Beside the gateway: the mapper with its defaults, so its search goes to the SSDP multicast group.
void map_a_port_with_the_whole_mapper(const std::string& lan_ip) {
  core::http_testing::LoopbackHttp io;  // its thread runs the mapper; its server stays unused
  expect_port_mapped(io, run_gateway_port_mapper({kMapperPort}), kMapperPort, lan_ip);
}

TEST(MiniupnpdGateway, maps_a_port_that_the_gateway_then_forwards) {
  const char* lan_ip = std::getenv("UPNP_GATEWAY_LAN_IP");
  const char* http_port = std::getenv("UPNP_GATEWAY_HTTP_PORT");
  if (lan_ip != nullptr && http_port != nullptr) {
    map_a_port_on_the_gateway(lan_ip, http_port);
    return;
  }
  const auto run = rerun_beside_the_gateway();
  if (run.status == kSkipStatus) GTEST_SKIP() << run.output;
  expect_passed_beside_the_gateway(run);
}

TEST(MiniupnpdGateway, the_mapper_finds_the_gateway_by_multicast_and_maps_a_port) {
  if (const char* lan_ip = std::getenv("UPNP_GATEWAY_LAN_IP")) {
    map_a_port_with_the_whole_mapper(lan_ip);
    return;
  }
  const auto run = rerun_beside_the_gateway();
  if (run.status == kSkipStatus) GTEST_SKIP() << run.output;
  expect_passed_beside_the_gateway(run);
}

}  // namespace
}  // namespace vezadivo::upnp
