// The M-SEARCH request's bytes and the reading of discovery replies.
#include "vezadivo_upnp/ssdp.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vezadivo::upnp {
namespace {

using boost::asio::ip::udp;

// Header order, spelling and line ends are all compared, because the whole request is matched as
// one string.
TEST(Msearch, is_the_exact_request_gateways_expect) {
  const std::string request = format_msearch(kWanIpConnectionService);
  EXPECT_EQ(request,
            "M-SEARCH * HTTP/1.1\r\n"
            "Host: 239.255.255.250:1900\r\n"
            "Man: \"ssdp:discover\"\r\n"
            "MX: 3\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
            "\r\n");
  // By line, with the line ends: 21 + 28 + 22 + 7 + 52 + 2, where the last 2 are the empty line
  // that closes the head.
  EXPECT_EQ(request.size(), 132u);
}

// Stands for the sender of each datagram and must come back as received_from. It need not match
// the host in the location: one case below succeeds with gateway.lan.
const udp::endpoint kGateway(boost::asio::ip::make_address("192.168.1.1"), 1900);

// Views the characters as bytes without copying them. The length comes from the view, so control
// bytes and invalid UTF-8 in a case reach the parser unchanged.
Result<SsdpResponse> parse(std::string_view datagram) {
  return ssdp_parse_response({reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()}, kGateway);
}

// Builds a reply with `extra` filler headers followed by the location line, which must bring its
// own line end. That makes extra + 1 headers: 15 gives the 16 that still parse, 16 gives the 17
// that are refused.
std::string with_headers(std::size_t extra, std::string_view location_line) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < extra; ++i) out += "X-Filler-" + std::to_string(i) + ": x\r\n";
  out += location_line;
  out += "\r\n";
  return out;
}

// An empty error marks a case that must succeed; on failure cases the location is not looked at.
struct ReplyCase {
  std::string name;
  std::string datagram;
  std::string location;  // expected on success
  std::string error;     // expected chain (a prefix when it ends in "...")

  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // contents.
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class SsdpReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SsdpReply, yields_the_location_or_says_what_is_wrong) {
  const auto& c = GetParam();
  const auto parsed = parse(c.datagram);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().chain_text();
    EXPECT_EQ(std::string(parsed->location.buffer()), c.location);
    EXPECT_EQ(parsed->received_from, kGateway);
    return;
  }
  ASSERT_FALSE(parsed) << parsed->location.buffer();
  // The three dots are cut off before comparing, so "bad utf-8 in location header: ..." checks
  // everything up to the space after the colon and leaves the decoder's own wording open.
  if (std::string_view(c.error).ends_with("...")) {
    EXPECT_TRUE(parsed.error().chain_text().starts_with(c.error.substr(0, c.error.size() - 3)))
        << parsed.error().chain_text();
  } else {
    EXPECT_EQ(parsed.error().chain_text(), c.error);
  }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
// Already in the form the URL parser writes out, so successful cases can expect it back unchanged.
const std::string kUrl = "http://192.168.1.1:5000/rootDesc.xml";

INSTANTIATE_TEST_SUITE_P(
    Replies, SsdpReply,
    ::testing::Values(
        ReplyCase{"upper_case_name", kOk + "CACHE-CONTROL: max-age=120\r\nLOCATION: " + kUrl + "\r\nST: x\r\n\r\n",
                  kUrl, ""},
        ReplyCase{"capitalised_name", kOk + "Location: " + kUrl + "\r\n\r\n", kUrl, ""},
        ReplyCase{"lower_case_name", kOk + "location: " + kUrl + "\r\n\r\n", kUrl, ""},
        ReplyCase{"other_mix_of_case", kOk + "LoCaTiOn: " + kUrl + "\r\n\r\n", "", "missing location header"},
        ReplyCase{"no_location", kOk + "ST: x\r\n\r\n", "", "missing location header"},
        ReplyCase{"not_found", "HTTP/1.1 404 Not Found\r\nLocation: " + kUrl + "\r\n\r\n", "",
                  "bad response code Some(404), expected 200"},
        ReplyCase{"cut_off_before_the_code", "HTTP/1.1 2", "", "bad response code None, expected 200"},
        ReplyCase{"cut_off_after_the_code", "HTTP/1.1 200", "", "missing location header"},
        ReplyCase{"sixteen_headers", with_headers(15, "Location: " + kUrl + "\r\n"), kUrl, ""},
        ReplyCase{"seventeen_headers", with_headers(16, "Location: " + kUrl + "\r\n"), "",
                  "error parsing response: too many headers"},
        ReplyCase{"relative_location", kOk + "Location: rootDesc.xml\r\n\r\n", "",
                  "failed parsing location rootDesc.xml: relative URL without a base"},
        ReplyCase{"second_location_wins",
                  kOk + "Location: http://10.0.0.1/a.xml\r\nLocation: " + kUrl + "\r\n\r\n", kUrl, ""},
        ReplyCase{"second_location_not_utf8",
                  kOk + "Location: " + kUrl + "\r\nLOCATION: http://10.0.0.1/\xff.xml\r\n\r\n", "",
                  "bad utf-8 in location header: ..."},
        ReplyCase{"first_location_not_utf8",
                  kOk + "location: http://10.0.0.1/\xc3.xml\r\nLocation: " + kUrl + "\r\n\r\n", "",
                  "bad utf-8 in location header: ..."},
        ReplyCase{"no_final_empty_line", kOk + "Location: " + kUrl + "\r\n", kUrl, ""},
        ReplyCase{"bare_line_feeds", "HTTP/1.1 200 OK\nLocation: " + kUrl + "\n\n", kUrl, ""},
        ReplyCase{"no_reason_phrase", "HTTP/1.0 200\r\nLocation: " + kUrl + "\r\n\r\n", kUrl, ""},
        ReplyCase{"location_line_cut_off", kOk + "Location: " + kUrl, "", "missing location header"},
        ReplyCase{"body_after_the_head_is_ignored", kOk + "Location: " + kUrl + "\r\n\r\n\x01\x02garbage", kUrl, ""},
        ReplyCase{"location_in_browser_form", kOk + "Location:  HTTP://Gateway.LAN:80/a/../rootDesc.xml \r\n\r\n",
                  "http://gateway.lan/rootDesc.xml", ""},
        ReplyCase{"location_with_a_bad_port", kOk + "Location: http://192.168.1.1:99999999999/\r\n\r\n", "",
                  "failed parsing location http://192.168.1.1:99999999999/: ..."},
        // The URL parser would read these as 192.168.1.1 with the rest of the name in the path.
        ReplyCase{"host_starting_with_an_address", kOk + "Location: http://192.168.1.1.evil.example/x.xml\r\n\r\n",
                  "", "failed parsing location http://192.168.1.1.evil.example/x.xml: invalid host"},
        ReplyCase{"escaped_host_decoding_to_one", kOk + "Location: http://192.168.1.%31x/x.xml\r\n\r\n", "",
                  "failed parsing location http://192.168.1.%31x/x.xml: invalid host"},
        ReplyCase{"wrong_protocol", "HTTP/2.0 200 OK\r\nLocation: " + kUrl + "\r\n\r\n", "",
                  "error parsing response: invalid HTTP version"},
        ReplyCase{"request_instead_of_reply", "NOTIFY * HTTP/1.1\r\nLocation: " + kUrl + "\r\n\r\n", "",
                  "error parsing response: invalid HTTP version"},
        ReplyCase{"letters_in_the_code", "HTTP/1.1 2x0 OK\r\n\r\n", "", "error parsing response: invalid status code"},
        ReplyCase{"header_without_colon", kOk + "Bogus header line\r\nLocation: " + kUrl + "\r\n\r\n", "",
                  "error parsing response: invalid header name"},
        ReplyCase{"control_byte_in_a_value", kOk + "Location: http://10.0.0.1/\x01\r\n\r\n", "",
                  "error parsing response: invalid header value"},
        ReplyCase{"lone_carriage_return", kOk + "Location: " + kUrl + "\rX: y\r\n\r\n", "",
                  "error parsing response: invalid new line"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vezadivo::upnp
