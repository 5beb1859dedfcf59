// The HTTP client with real third-party programs on loopback: a SOCKS5 server (Debian's dante) between
// it and the scripted server, and a TLS server (openssl s_server) whose certificate nobody vouches for.
#include "vezadivo_core/http_client.hpp"

#include "async/http_test_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace vezadivo::core::http_testing {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_loopback_port() {
  asio::io_context io;
  const tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// A program started with its output discarded, ended by its pid (SIGTERM) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status of a program that ends by itself.
  int wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Polls until the program listens on the port; the deadline only bounds one that never does.
  [[nodiscard]] bool listening(std::uint16_t port) const {
    return pid_ > 0 && eventually([port] { return accepts_connections(port); }, std::chrono::seconds(20));
  }

 private:
  pid_t pid_ = -1;
};

class TempDir {
 public:
  explicit TempDir(std::string_view name)
      : path_(fs::temp_directory_path() / fmt::format("orvalstream-{}-{}", name, getpid())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(HttpClientInterop, a_request_goes_through_a_socks5_proxy) {
  constexpr const char* kDanted = "/usr/sbin/danted";
  if (!fs::exists(kDanted)) GTEST_SKIP() << "dante-server is not installed";
  const TempDir dir("http-dante");
  const std::uint16_t port = free_loopback_port();
  std::ofstream(dir.path() / "danted.conf") << "logoutput: " << (dir.path() / "danted.log").string() << "\n"
                                            << "internal: 127.0.0.1 port = " << port << "\n"
                                            << "external: 127.0.0.1\n"
                                            << "clientmethod: none\nsocksmethod: none\n"
                                            << "user.privileged: root\nuser.unprivileged: nobody\n"
                                            << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                            << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  const Child dante({kDanted, "-f", (dir.path() / "danted.conf").string(), "-p", (dir.path() / "danted.pid").string()});
  ASSERT_TRUE(dante.listening(port)) << "dante did not start on port " << port;

  LoopbackHttp loop;
  // socks5h leaves the name to the proxy, socks5 resolves it here.
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto proxy = make_http_proxy(fmt::format("{}://127.0.0.1:{}", scheme, port));
    ASSERT_TRUE(proxy) << proxy.error().chain_text();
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
  const TempDir dir("http-tls");
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  ASSERT_EQ(Child({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"})
                .wait(),
            0);
  const std::uint16_t port = free_loopback_port();
  const Child server({kOpenssl, "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key,
                      "-www", "-quiet"});
  ASSERT_TRUE(server.listening(port)) << "openssl s_server did not start on port " << port;

  LoopbackHttp loop;
  auto client = make_http_client();
  ASSERT_TRUE(client) << client.error().chain_text();
  const auto got = loop.fetch(**client, get(fmt::format("https://127.0.0.1:{}/", port)));
  ASSERT_FALSE(got) << "status " << got->status;
  EXPECT_NE(got.error().chain_text().find("certificate"), std::string::npos) << got.error().chain_text();
}

}  // namespace
}  // namespace vezadivo::core::http_testing
