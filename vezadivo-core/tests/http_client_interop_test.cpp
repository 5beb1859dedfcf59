// The HTTP client with real third-party programs on loopback: a SOCKS5 server (Debian's dante) between
// it and the scripted server, and a TLS server (openssl s_server) whose certificate nobody vouches for.
#include "vezadivo_core/http_client.hpp"

#include "http_test_server.hpp"
#include "loopback_programs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vezadivo::core::http_testing {
namespace {

namespace fs = std::filesystem;

using test_programs::Child;
using test_programs::Dante;
using test_programs::free_loopback_port;
using test_programs::kDanted;

using vezadivo::test_support::TempDir;

TEST(HttpClientInterop, a_request_goes_through_a_socks5_proxy) {
  // The proxy is an external program, so a machine without it skips the test instead of failing.
  if (!fs::exists(kDanted)) GTEST_SKIP() << "dante-server is not installed";
  const TempDir dir;
  // Declared after the folder it is given, so it is destroyed first, while that folder still
  // exists.
  const Dante dante(dir.path());
  ASSERT_TRUE(dante.ready()) << "dante did not start on port " << dante.port();
  const std::uint16_t port = dante.port();

  LoopbackHttp loop;
  // socks5h leaves the name to the proxy, socks5 resolves it here.
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto proxy = make_http_proxy(fmt::format("{}://127.0.0.1:{}", scheme, port));
    ASSERT_TRUE(proxy) << proxy.error().chain_text();
    // The proxy is an option fixed when the client is made, so each scheme gets a client of its
    // own.
    auto client = make_http_client({.proxy = *proxy});
    ASSERT_TRUE(client) << client.error().chain_text();
    const auto got = loop.fetch(**client, get(loop.server().url("/hello")));
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
  }
}

TEST(HttpClientInterop, a_self_signed_certificate_is_refused) {
  constexpr const char* kOpenssl = "/usr/bin/openssl";
  if (!fs::exists(kOpenssl)) GTEST_SKIP() << "openssl is not installed";
  const TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  // The command must have ended with status 0 before the server starts, since the server reads
  // both files. The -nodes option leaves the key unencrypted, so no passphrase is asked for.
  ASSERT_EQ(Child({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"})
                .wait(),
            0);
  // Chosen up front because the server's command line and the requested address both need it.
  const std::uint16_t port = free_loopback_port();
  const Child server({kOpenssl, "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key,
                      "-www", "-quiet"});
  // Without this wait the fetch could fail on a refused connection, which says nothing about the
  // certificate.
  ASSERT_TRUE(server.listening(port)) << "openssl s_server did not start on port " << port;

  LoopbackHttp loop;
  // Default options add no trust for the new certificate, so the handshake has to be refused.
  auto client = make_http_client();
  ASSERT_TRUE(client) << client.error().chain_text();
  const auto got = loop.fetch(**client, get(fmt::format("https://127.0.0.1:{}/", port)));
  ASSERT_FALSE(got) << "status " << got->status;
  // Looks for one word, which is enough to tell a certificate failure from a connection failure
  // without fixing the whole message.
  EXPECT_NE(got.error().chain_text().find("certificate"), std::string::npos) << got.error().chain_text();
}

}  // namespace
}  // namespace vezadivo::core::http_testing
