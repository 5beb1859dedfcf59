// A UPnP gateway played on loopback for the port mapper's tests: an SSDP responder that the test
// drives (it waits for a search and answers it), and the scripted HTTP server serving a device
// description and answering AddPortMapping.
#pragma once

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_server.hpp"

namespace vezadivo::upnp_testing {

namespace asio = boost::asio;
using asio::ip::udp;

// A description as gateways write it: the root device holds a WAN device, which holds a WAN
// connection device with one WANIPConnection:1 service per control path.
inline std::string gateway_description(const std::vector<std::string>& control_paths) {
  std::string services;
  for (const auto& path : control_paths) {
    services += fmt::format(
        "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>{}</controlURL>"
        "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>",
        path);
  }
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<friendlyName>Test router</friendlyName><deviceList>"
      "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>"
      "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
      "<serviceList>{}</serviceList></device></deviceList></device></deviceList></device></root>",
      services);
}

class LoopbackUpnpGateway {
 public:
  static constexpr std::string_view kDescriptionPath = "/rootDesc.xml";
  static constexpr std::string_view kControlPath = "/ctl/IPConn";

  // Serves a description with one service at kControlPath, which accepts every mapping.
  LoopbackUpnpGateway() : ssdp_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    serve_description({std::string(kControlPath)});
  }

  // Where the mapper's search must be sent.
  [[nodiscard]] udp::endpoint ssdp_endpoint() const { return ssdp_.local_endpoint(); }
  [[nodiscard]] std::string location(std::string_view target = kDescriptionPath) {
    return http_.server().url(target);
  }
  [[nodiscard]] core::http_testing::ScriptedHttpServer& http() { return http_.server(); }

  // Control paths that each answer 200.
  void serve_description(const std::vector<std::string>& control_paths) {
    http_.server().put_file(std::string(kDescriptionPath), gateway_description(control_paths));
    for (const auto& path : control_paths) http_.server().put_reply(path, 200, "");
  }

  // The next search, within the patience: what was sent and from where.
  std::optional<std::pair<std::string, udp::endpoint>> receive_search(
      std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    pollfd pfd{ssdp_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    std::string bytes(4096, '\0');
    udp::endpoint from;
    bytes.resize(ssdp_.receive_from(asio::buffer(bytes), from));
    return std::pair{std::move(bytes), from};
  }

  // Waits for the next search and answers it with one reply per location; false when none came.
  bool answer_search(const std::vector<std::string>& locations) {
    const auto search = receive_search();
    if (!search) return false;
    for (const auto& location : locations) {
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
          "USN: uuid:test::urn:schemas-upnp-org:service:WANIPConnection:1\r\nLOCATION: {}\r\n\r\n",
          location);
      ssdp_.send_to(asio::buffer(reply), search->second);
    }
    return true;
  }
  bool answer_search() { return answer_search({location()}); }

  // The AddPortMapping requests that reached the path so far.
  [[nodiscard]] std::vector<core::http_testing::SeenRequest> requests_to(std::string_view path) {
    std::vector<core::http_testing::SeenRequest> out;
    for (auto& request : http_.server().requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }

 private:
  asio::io_context io_;
  udp::socket ssdp_;
  core::http_testing::LoopbackHttp http_;
};

}  // namespace vezadivo::upnp_testing
