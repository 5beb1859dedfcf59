// The updater against a loopback HTTPS server whose certificate only the updater's extra-CA option
// trusts, with artifacts signed here by a key pair made for the test.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/updater.hpp"
#include "poll.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvalstream::platform;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// Bounds the waits for a worker's answer and for polling, so a lost answer fails the test instead
// of hanging it. A wait returns as soon as its event comes.
constexpr auto kPatience = std::chrono::seconds(20);

using vezadivo::test_support::TempDir;

// The stream is a temporary, so the data is flushed and the file closed before the mode is set.
// Setting the mode explicitly keeps the umask out of it, which matters because snapshot() compares
// file modes.
void write_file(const fs::path& path, std::string_view data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry under root: kind, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path relative to root and sorted, so two snapshots compare equal whatever order the
  // folder iteration gives. The root's own mode is not recorded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The permission bits are written in decimal: 0755 becomes "493" and 0644 becomes "420", which
    // is how the tests spell them.
    const std::string mode = std::to_string(st.st_mode & 07777);
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as a folder and its target lost.
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir " + mode;
    } else {
      out[rel] = "file " + mode + " " + read_file(e.path());
    }
  }
  return out;
}

std::string base64(std::string_view data) {
  // The macro's length counts a terminating NUL, so three input bytes give a buffer of five
  // characters, cut to four below.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Returns a view into the array, not a copy, so the array must outlive every use of the result.
std::string_view bytes_of(const auto& array) { return {reinterpret_cast<const char*>(array.data()), array.size()}; }

// The defaults describe a signature the updater accepts; a test changes one field at a time so
// that a refusal can have only that cause.
struct Flaws {
  // Not a fault when false: it selects the older form, which signs the data itself rather than its
  // 64-byte hash, and the updater takes both.
  bool prehash = true;
  // The signature itself stays right and only the id beside it changes, so the refusal must come
  // from comparing ids.
  bool foreign_key_id = false;
  bool wrong_data = false;
  // Spoils only the second signature, the one over the trusted comment; the signature over the
  // data still verifies.
  bool broken_global = false;
};

// A signing key as minisign makes one, and .minisig files written by hand.
struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> id{};

  SigningKey() {
    // Must run before the other libsodium calls. A repeated call returns 1, so only a negative
    // result is a failure, and building several keys in one process works.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // Encodes twice: the key blob becomes base64 inside the two-line key file, and that whole file
  // becomes base64 again as the setting. The blob is 2 algorithm bytes, 8 id bytes and 32 key
  // bytes, 42 in all.
  [[nodiscard]] std::string public_key_setting() const {
    const std::string blob = std::string("Ed") + std::string(bytes_of(id)) + std::string(bytes_of(pk));
    return base64("untrusted comment: minisign public key\n" + base64(blob) + "\n");
  }

  // Builds the four-line signature file for data and encodes the whole of it as base64, the form
  // in which the manifest carries it. The flaws are worked in before signing, so the output is
  // well formed in each case.
  [[nodiscard]] std::string sign(std::string_view data, Flaws flaws = {}) const {
    std::string signed_data(data);
    // Signs one byte more than the caller's data, which gives a genuine signature by the right key
    // over other content.
    if (flaws.wrong_data) signed_data += "!";
    std::array<unsigned char, 64> sig{};
    // The choice made here must agree with the algorithm mark written into the blob below: "ED"
    // for the hashed form, "Ed" for the raw one.
    if (flaws.prehash) {
      std::array<unsigned char, 64> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(signed_data.data()),
                         signed_data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_data.data()),
                           signed_data.size(), sk.data());
    }
    // Works on a copy, so the key keeps its own id for later calls. The XOR with 0xff changes the
    // byte whatever its value, so the random id can never match by chance.
    auto key_id = id;
    if (flaws.foreign_key_id) key_id[0] ^= 0xff;
    const std::string comment = "timestamp:1764590400\tfile:orvalstream.tar.gz";
    // The second signature covers the first signature's 64 bytes followed by the comment's text,
    // without the "trusted comment: " label. This ties the comment to this one signature.
    std::string global_message = std::string(bytes_of(sig)) + comment;
    if (flaws.broken_global) global_message += "x";
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk.data());
    // 2 + 8 + 64 = 74 bytes, the length the parser insists on.
    const std::string blob = std::string(flaws.prehash ? "ED" : "Ed") + std::string(bytes_of(key_id)) + std::string(bytes_of(sig));
    return base64("untrusted comment: signature from the test key\n" + base64(blob) + "\ntrusted comment: " + comment +
                  "\n" + base64(bytes_of(global)) + "\n");
  }
};

// One archive member, written as given: make_tar_gz() does not check paths or targets, so the
// tests can describe members that an installer must refuse.
struct TarEntry {
  std::string path;
  char kind = 'f';  // f file, d folder, l symbolic link, h hard link, p fifo
  std::string data;  // the content, or the link's target
  int perm = 0644;
};

// Writes the members in the order given, which matters to tests where one member lies beneath an
// earlier one. The archive is built in memory; `out` is declared before the handle so that it is
// still there when the handle is freed.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        // Reporting the full size tells libarchive that the block was taken whole; a smaller count
        // would make it offer the rest again.
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.perm));
    switch (e.kind) {
      case 'f':
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header carries the size, so it has to be known before the header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case 'h':
        // A hard link is a regular file entry with a link target and no content of its own, so no
        // size is set.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    archive_write_header(a.get(), entry.get());
    // For links `data` holds the target, already stored in the header, so only regular files write
    // a body.
    if (e.kind == 'f') archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  // Closing pushes the last blocks and the gzip trailer through the callback, so it has to happen
  // before `out` is returned.
  archive_write_close(a.get());
  return out;
}

// Only bin/ has a folder entry; the folders under share/ must be made from the file paths. The
// README link climbs from share/doc/orvalstream to share and stays inside the tree. The tree has
// five entries and its program is 11 bytes long, just enough to break the limits set in
// archive_limits_and_the_program_are_required.
const std::vector<TarEntry> kNewTree = {
    {"bin/", 'd', "", 0755},
    {"bin/orvalstream", 'f', "new program", 0755},
    {"share/applications/com.orvalstream.app.desktop", 'f', "new entry"},
    {"share/icons/hicolor/64x64/apps/com.orvalstream.app.png", 'f', "new icon"},
    {"share/doc/orvalstream/README", 'l', "../../applications/com.orvalstream.app.desktop"},
};

// Replies chosen by path: sized, cut short, chunked, or held until released.
struct Route {
  // Sized and Hold announce the true length and send all of it, Hold only after release(). Cut
  // announces the full length but sends half. Chunked gives no total in advance.
  enum class Mode { Sized, Cut, Chunked, Hold };
  std::string body;
  Mode mode = Mode::Sized;
};

// Serves one connection at a time on its own thread. mutex_ guards the routes, the request count
// and both flags, which the test thread touches while the server runs.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert.string());
    tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which url() reads back, so tests running side by
    // side do not collide.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // Started last: the loop uses the context and the listening acceptor. As the socket already
    // listens, a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters. The flag is set first, then a held reply is released, then a connection
  // ends the blocking accept, and the join waits for the thread before the members it uses are
  // destroyed.
  ~TlsServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    // A plain connection wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  // The scheme changes only the text. An "http" address still names the TLS port, which suffices
  // for tests where the address must be refused before use.
  [[nodiscard]] std::string url(std::string_view path, std::string_view scheme = "https") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, acceptor_.local_endpoint().port(), path);
  }
  // Replaces an earlier reply for the same path, so a test can publish again while the server
  // runs.
  void put(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // Counts requests whose head was read in full, unknown paths included. A connection that fails
  // in the handshake is not counted.
  [[nodiscard]] int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays set for the server's lifetime, so a Hold route asked for later answers at once.
    release_ = true;
    released_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        // Looked at after each accept, before the error code, because the destructor's wake-up
        // connection arrives like any other and must not be served.
        if (stopping_) return;
      }
      // Runs on the accepting thread, so while one reply is held no other connection is answered.
      if (!ec) serve(socket);
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    // The stream only refers to the socket, so closing the socket at the end closes the connection
    // under the stream.
    asio::ssl::stream<tcp::socket&> stream(socket, tls_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Caps the request head at 64 KiB; a longer one makes read_until fail and the connection is
    // dropped.
    asio::streambuf in(64 * 1024);
    asio::read_until(stream, in, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    const auto sp1 = head.find(' ');
    // Takes what stands between the first two spaces. In "GET /latest.json HTTP/1.1" these are at
    // 3 and 16, so 12 characters from position 4 give "/latest.json".
    const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    Route route;
    bool found = false;
    {
      std::unique_lock lock(mutex_);
      // Counted before the Hold wait, so a test can see that a request has arrived while its reply
      // is still held back.
      ++requests_;
      if (auto it = routes_.find(path); it != routes_.end()) {
        // The route is copied so that the reply can be written without the lock, and a put()
        // meanwhile cannot change it.
        route = it->second;
        found = true;
      }
      // Waiting gives up the mutex, so requests(), put() and release() still work. stopping_ is
      // part of the condition so that the destructor can end a wait nobody released.
      if (route.mode == Route::Mode::Hold) released_.wait(lock, [&] { return release_ || stopping_; });
    }
    std::string out;
    if (!found) {
      out = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    } else if (route.mode == Route::Mode::Chunked) {
      // The chunk size is hexadecimal, as HTTP requires: a body of 255 bytes is announced as "ff".
      // The zero-size chunk marks the end.
      out = fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                        route.body.size(), route.body);
    } else {
      // The length is that of the whole body even for Cut: a body of 1001 bytes is announced as
      // 1001 and ends after 500.
      out = fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", route.body.size());
      out += route.mode == Route::Mode::Cut ? route.body.substr(0, route.body.size() / 2) : route.body;
    }
    asio::write(stream, asio::buffer(out), ec);
    // Closed without a TLS close: a cut reply then ends short of its length.
    socket.close(ec);
  }

  // Declared before acceptor_, which is built from it, and so destroyed after it.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  // Mutable so that the const requests() can take the lock.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Route> routes_;
  int requests_ = 0;
  bool release_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// For version texts a test expects to be good. A bad one throws, which the test framework reports
// as a failure with the parser's message.
SemanticVersion version(std::string_view text) {
  auto v = parse_semantic_version(text);
  if (!v) throw std::runtime_error(v.error().chain_text());
  return *v;
}

// Doubled braces stand for single ones in the format string. The values go in without JSON
// escaping, so they must hold no quotes or backslashes; addresses and base64 text meet that.
std::string manifest(std::string_view version, const std::string& url, const std::string& signature) {
  return fmt::format(
      R"({{"version": "{}", "notes": "Faster starts", "pub_date": "2026-12-01T12:00:00Z",
          "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
      version, url, signature);
}

// A prefix with an installed tree, a signing key, and a server that only the extra CA vouches for.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path cert = dir_.path() / "cert.pem";
    const fs::path key = dir_.path() / "key.pem";
    // The certificate names the IP address as a subject alternative name because the client
    // connects by address. -nodes leaves the key without a passphrase, so the server can load it
    // unattended.
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        key.string(), cert.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    server_ = std::make_unique<TlsServer>(cert, key);
    options_.program_path = prefix_ / "bin/orvalstream";
    // The certificate is self-signed, so the same file also serves as the authority that vouches
    // for it.
    options_.fetch.extra_ca_file = cert.string();
    options_.fetch.total_timeout = std::chrono::seconds(20);
    // Needs the running server, since the port is known only once it is bound.
    settings_.endpoints = {server_->url("/latest.json")};
    settings_.public_key = signer_.public_key_setting();
    write_file(prefix_ / "bin/orvalstream", "old program", fs::perms(0755));
    write_file(prefix_ / "share/applications/com.orvalstream.app.desktop", "old entry");
    // Absent from kNewTree, so it shows whether an install merges into the tree or replaces it.
    write_file(prefix_ / "share/keep-me", "not in the update");
    // Taken after the last write; the tests compare against it to show that a refused update
    // changed nothing.
    before_ = snapshot(prefix_);
  }

  // Serves `artifact` with a manifest for `version` and its signature.
  void publish(const std::string& artifact, std::string_view ver = "0.9.0", Flaws flaws = {},
               Route::Mode mode = Route::Mode::Sized) {
    // The signature is made over the whole artifact even when the reply is cut, so a Cut case
    // fails on its transfer and not on a signature made for other bytes.
    server_->put("/orvalstream.tar.gz", Route{artifact, mode});
    server_->put("/latest.json", Route{manifest(ver, server_->url("/orvalstream.tar.gz"), signer_.sign(artifact, flaws))});
  }

  [[nodiscard]] bool staging_left() const {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      // The name is built from the prefix's folder name, "opt", and looked for beside the prefix;
      // renaming prefix_ would make this check pass without testing anything.
      if (e.path().filename().string().starts_with(".opt-update-")) return true;
    }
    return false;
  }

  // Declared first because prefix_ is derived from it, and therefore removed last, after the
  // server has stopped.
  TempDir dir_;
  fs::path prefix_ = dir_.path() / "opt";
  SigningKey signer_;
  std::unique_ptr<TlsServer> server_;
  UpdaterSettings settings_;
  UpdaterOptions options_;
  std::map<std::string, std::string> before_;
};

// Turns the worker's callback into a blocking call. Running out of time becomes an ordinary error
// result, so callers handle it like a failure of the operation itself.
vezadivo::Result<std::string> call(UpdaterWorker& worker, std::string_view operation) {
  std::promise<vezadivo::Result<std::string>> answer;
  auto future = answer.get_future();
  worker.submit(operation, [&answer](vezadivo::Result<std::string> r) { answer.set_value(std::move(r)); });
  if (future.wait_for(kPatience) != std::future_status::ready) return vezadivo::fail("no answer in time");
  return future.get();
}

TEST_F(UpdaterFlow, a_newer_signed_update_installs_through_the_worker) {
  publish(make_tar_gz(kNewTree));
  UpdaterWorker worker(Updater(settings_, version("0.8.0"), options_));

  auto found = call(worker, "check");
  ASSERT_TRUE(found) << found.error().chain_text();
  // Compares the exact text, which pins the field names as well: the manifest's "notes" come out
  // as "body" and "pub_date" as "date".
  EXPECT_EQ(*found,
            R"({"body":"Faster starts","current_version":"0.8.0","date":"2026-12-01T12:00:00Z","version":"0.9.0"})");
  auto installed = call(worker, "download_and_install");
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_EQ(*installed, "null");

  const auto after = snapshot(prefix_);
  // The decimal modes are 0755 for the program (7*64 + 5*8 + 5 = 493) and 0644 for the other files
  // (420), so the install must carry permissions over too.
  EXPECT_EQ(after.at("bin/orvalstream"), "file 493 new program");
  EXPECT_EQ(after.at("share/applications/com.orvalstream.app.desktop"), "file 420 new entry");
  EXPECT_EQ(after.at("share/icons/hicolor/64x64/apps/com.orvalstream.app.png"), "file 420 new icon");
  EXPECT_EQ(after.at("share/doc/orvalstream/README"), "link ../../applications/com.orvalstream.app.desktop");
  EXPECT_EQ(after.at("share/keep-me"), before_.at("share/keep-me"));
  EXPECT_FALSE(staging_left());

  // A finished install uses up the checked update, so another needs a new check first.
  auto again = call(worker, "download_and_install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "no update checked");
}

TEST_F(UpdaterFlow, an_unprehashed_signature_is_accepted_too) {
  Flaws raw;
  raw.prehash = false;
  publish(make_tar_gz(kNewTree), "0.9.0", raw);
  Updater updater(settings_, version("0.8.0"), options_);
  // The check has to come first, as download_and_install() works on the update that it found.
  ASSERT_TRUE(updater.check());
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_EQ(read_file(prefix_ / "bin/orvalstream"), "new program");
}

TEST_F(UpdaterFlow, a_second_operation_while_one_runs_is_refused) {
  // The reply is held to keep the check running. The address and signature are dummies, which is
  // enough because check() neither fetches the artifact nor verifies its signature.
  server_->put("/latest.json", Route{manifest("0.9.0", server_->url("/a"), "x"), Route::Mode::Hold});
  UpdaterWorker worker(Updater(settings_, version("0.8.0"), options_));
  std::promise<vezadivo::Result<std::string>> first;
  worker.submit("check", [&first](vezadivo::Result<std::string> r) { first.set_value(std::move(r)); });
  // Waits until the request is at the server. Without this the second operation could be submitted
  // before the first is surely under way.
  ASSERT_TRUE(vezadivo::test_support::poll_until([&] { return server_->requests() == 1; }, kPatience));

  auto second = call(worker, "download_and_install");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), "an update operation is already running");

  server_->release();
  auto future = first.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  // The refused operation must not disturb the running one, whose check still succeeds.
  EXPECT_TRUE(future.get());
}

TEST_F(UpdaterFlow, an_older_or_equal_version_is_no_update) {
  // Measured against 0.9.0 as the current version. The last entry is a pre-release, which ranks
  // below its release, and "+build.7" has no part in the ordering.
  for (const char* ver : {"0.7.9", "0.8.0", "0.8.0+build.7", "0.9.0-rc.1"}) {
    publish(make_tar_gz(kNewTree), ver);
    UpdaterWorker worker(Updater(settings_, version("0.9.0"), options_));
    auto found = call(worker, "check");
    ASSERT_TRUE(found) << ver << ": " << found.error().chain_text();
    // Finding nothing newer is a success with the JSON value null, not an error.
    EXPECT_EQ(*found, "null") << ver;
    auto installed = call(worker, "download_and_install");
    ASSERT_FALSE(installed) << ver;
    EXPECT_EQ(installed.error().chain_text(), "no update checked");
  }
  EXPECT_EQ(snapshot(prefix_), before_);
}

TEST_F(UpdaterFlow, plain_http_is_refused_before_anything_is_fetched) {
  Updater updater({{server_->url("/latest.json", "http")}, settings_.public_key}, version("0.8.0"), options_);
  auto found = updater.check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(), "update endpoint is not https: " + server_->url("/latest.json", "http"));
  // No request arrived, so the refusal came from looking at the address alone.
  EXPECT_EQ(server_->requests(), 0);

  // Now the manifest arrives over https but names an http artifact. check() already refuses it, so
  // the fault shows before a download is asked for.
  server_->put("/latest.json", Route{manifest("0.9.0", server_->url("/a.tar.gz", "http"), "x")});
  found = Updater(settings_, version("0.8.0"), options_).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(), "update artifact URL is not https: " + server_->url("/a.tar.gz", "http"));
}

TEST_F(UpdaterFlow, the_server_certificate_must_be_trusted) {
  publish(make_tar_gz(kNewTree));
  // Without the extra authority nothing vouches for the self-signed certificate, though the server
  // and its replies are otherwise those of a working update.
  options_.fetch.extra_ca_file.clear();
  auto found = Updater(settings_, version("0.8.0"), options_).check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().chain_text().find("cannot fetch the update manifest"), std::string::npos);
}

TEST_F(UpdaterFlow, a_manifest_without_our_platform_fails) {
  // A well-formed manifest with a newer version, so the missing platform entry is the only reason
  // to fail. The expected text ties this test to a linux-x86_64 build.
  server_->put("/latest.json", Route{R"({"version": "0.9.0", "platforms": {"windows-x86_64": {"url": "https://x/y", "signature": "z"}}})"});
  auto found = Updater(settings_, version("0.8.0"), options_).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(), "no update for linux-x86_64");
}

// `error` is a part of the expected text, not all of it, because some messages go on with details
// such as a key id.
struct RefusedDownload {
  const char* name;
  Flaws flaws;
  Route::Mode mode;
  std::size_t cap;
  const char* error;
};

// Each fault is refused with its own message and the installed tree is left as it was.
TEST_F(UpdaterFlow, faulty_downloads_change_nothing) {
  // The 1 MiB cap is well above the archive's size, so it plays no part in the first four cases.
  // With 100 bytes, the Sized reply announces an excess in its header, while the Chunked one
  // reveals it only as the data arrives.
  const RefusedDownload cases[] = {
      {"bad signature", {.wrong_data = true}, Route::Mode::Sized, 1 << 20, "signature verification failed"},
      {"wrong key id", {.foreign_key_id = true}, Route::Mode::Sized, 1 << 20, "key id mismatch: signed with key "},
      {"bad trusted comment", {.broken_global = true}, Route::Mode::Sized, 1 << 20,
       "signature verification failed: the trusted comment's signature does not match"},
      {"cut short", {}, Route::Mode::Cut, 1 << 20, "bytes remaining to read"},
      {"over the cap, announced", {}, Route::Mode::Sized, 100, "the body is over the cap of 100 bytes"},
      {"over the cap, chunked", {}, Route::Mode::Chunked, 100, "the body is over the cap of 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(make_tar_gz(kNewTree), "0.9.0", c.flaws, c.mode);
    options_.max_artifact_bytes = c.cap;
    Updater updater(settings_, version("0.8.0"), options_);
    // Each of these faults lies in the artifact or its signature, so the check still succeeds and
    // only the download is refused.
    ASSERT_TRUE(updater.check());
    auto installed = updater.download_and_install();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().chain_text().find(c.error), std::string::npos) << installed.error().chain_text();
    EXPECT_EQ(snapshot(prefix_), before_);
    EXPECT_FALSE(staging_left());
  }
}

TEST_F(UpdaterFlow, a_program_outside_an_installed_tree_is_not_updated) {
  publish(make_tar_gz(kNewTree));
  // The program here does not sit in a bin folder, as it would when run from a build tree, so
  // there is no prefix to install into.
  options_.program_path = dir_.path() / "build/src/orvalstream";
  Updater updater(settings_, version("0.8.0"), options_);
  ASSERT_TRUE(updater.check());
  auto installed = updater.download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain_text(), "not an installed program: " + options_.program_path.string());
}

// `extra` is put ahead of the good tree; `error` is a part of the expected message.
struct RefusedArchive {
  const char* name;
  std::vector<TarEntry> extra;
  const char* error;
};

TEST_F(UpdaterFlow, archives_that_reach_outside_are_refused_before_any_change) {
  // "share/../../escape" would land beside the prefix. The link "../../.." leaves the tree at its
  // second step up. The link "." stays inside and is no fault itself; that case fails because the
  // next entry would be written through it.
  const RefusedArchive cases[] = {
      {"dot-dot", {{"share/../../escape", 'f', "x"}}, "climbs out with \"..\""},
      {"absolute", {{"/tmp/escape", 'f', "x"}}, "archive entry \"/tmp/escape\" has an absolute path"},
      {"link out", {{"share/out", 'l', "../../.."}}, "archive entry \"share/out\" is a symbolic link pointing out"},
      {"absolute link", {{"share/out", 'l', "/etc"}}, "is a symbolic link pointing out"},
      {"write through a link", {{"share/here", 'l', "."}, {"share/here/x", 'f', "x"}}, "lies under the link or file"},
      {"hard link out", {{"share/hard", 'h', "/etc/passwd"}}, "has an absolute path"},
      {"fifo", {{"share/pipe", 'p', ""}}, "is a device, fifo or socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarEntry> entries = c.extra;
    // The good tree follows the bad entry, so the archive does hold a program and the refusal can
    // only be due to the entry under test.
    entries.insert(entries.end(), kNewTree.begin(), kNewTree.end());
    const std::string archive = make_tar_gz(entries);
    // Calls the installer directly, with no server or signature, so the archive checks must hold
    // by themselves.
    auto installed = install_update_archive(std::as_bytes(std::span(archive)), options_.program_path);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().chain_text().find(c.error), std::string::npos) << installed.error().chain_text();
    EXPECT_EQ(snapshot(prefix_), before_);
    EXPECT_FALSE(staging_left());
    // This is where the dot-dot entry would end up, outside the tree that the snapshot covers.
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  }
}

TEST_F(UpdaterFlow, archive_limits_and_the_program_are_required) {
  const std::string archive = make_tar_gz(kNewTree);
  // One case for each reason. The good tree has five entries against a limit of 3, and its
  // program's 11 bytes exceed the limit of 10. The last two cases keep the default limits, so only
  // the content is at fault.
  const struct {
    InstallLimits limits;
    std::string archive;
    const char* error;
  } cases[] = {
      {{.max_unpacked_bytes = 10}, archive, "the update archive unpacks to over 10 bytes"},
      {{.max_entries = 3}, archive, "the update archive has over 3 entries"},
      {{}, make_tar_gz({{"share/x", 'f', "x"}}), "the update archive holds no bin/orvalstream"},
      {{}, "not an archive", "cannot read the update archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto installed = install_update_archive(std::as_bytes(std::span(c.archive)), options_.program_path, c.limits);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().chain_text().find(c.error), std::string::npos) << installed.error().chain_text();
    EXPECT_EQ(snapshot(prefix_), before_);
    EXPECT_FALSE(staging_left());
  }
}

// Runs `body` as a user without rights to the test's folders: in a child as "nobody" when running as
// root (whom permissions do not stop), else here. Returns the error text, or "" on success.
std::string as_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  // The child has its own copy of the memory, so its text can come back only through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Only the calling thread exists in the child, so `body` must not depend on the test server's
  // thread.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Groups go first and the user last, because after setuid() the process no longer has the
    // right to change its groups. Status 3 lets the parent tell a failed switch from an install
    // error.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string text = body();
    // The child then leaves through _exit, which runs no destructors; the fixture's copy in the
    // child must not remove the folder the parent still uses.
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // The parent has closed its own writing end, or this loop would never see the end of the data.
  // Reading before waitpid() also keeps a long text from blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without this check a child that died early would return an empty text, which means success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child failed";
  return text;
}

TEST_F(UpdaterFlow, a_prefix_the_user_may_not_write_is_left_alone) {
  const std::string archive = make_tar_gz(kNewTree);
  // The prefix is read-only in both cases. With a writable parent the temporary folder can be made
  // and the prefix itself is the obstacle; with a read-only parent the attempt already fails at
  // that folder.
  const struct {
    fs::perms parent;
    const char* error;
  } cases[] = {
      {fs::perms(0777), "cannot write to "},
      {fs::perms(0555), "cannot make a temporary folder beside "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const auto& folder : {prefix_ / "bin", prefix_ / "share", prefix_ / "share/applications", prefix_}) {
      fs::permissions(folder, fs::perms(0555));
    }
    fs::permissions(dir_.path(), c.parent);
    const std::string error = as_unprivileged([&] {
      auto installed = install_update_archive(std::as_bytes(std::span(archive)), options_.program_path);
      return installed ? std::string() : installed.error().chain_text();
    });
    // Rights are given back before anything is compared, and the checks here are EXPECT and not
    // ASSERT, so a failure still reaches the loop that restores the folders.
    fs::permissions(dir_.path(), fs::perms(0755));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    for (const auto& folder : {prefix_, prefix_ / "bin", prefix_ / "share", prefix_ / "share/applications"}) {
      fs::permissions(folder, fs::perms(0755));
    }
    // The snapshot includes folder modes, so the comparison has to wait until they are restored.
    EXPECT_EQ(snapshot(prefix_), before_);
    EXPECT_FALSE(staging_left());
  }
}

TEST(Versions, precedence) {
  // Numbers compare by value, so 9 < 10 and beta.2 < beta.11. A numeric part ranks below a textual
  // one, and a shorter list below a longer one with the same start. The 20-digit number does not
  // fit in 64 bits, so a conversion to a built-in integer would not do.
  const struct {
    const char* lower;
    const char* higher;
  } ordered[] = {
      {"0.8.0", "0.9.0"},
      {"0.9.9", "0.10.0"},
      {"1.9.9", "2.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000"},
  };
  for (const auto& c : ordered) {
    EXPECT_LT(compare_versions(version(c.lower), version(c.higher)), 0) << c.lower << " < " << c.higher;
    // The reverse is checked as well, so a comparison that always answers "less" cannot pass.
    EXPECT_GT(compare_versions(version(c.higher), version(c.lower)), 0) << c.higher << " > " << c.lower;
  }
  // Build metadata does not count, whether both sides have it or only one.
  for (const auto& [a, b] : {std::pair{"1.0.0+build.1", "1.0.0+build.2"}, std::pair{"1.0.0-rc.1+x", "1.0.0-rc.1"}}) {
    EXPECT_EQ(compare_versions(version(a), version(b)), 0) << a << " = " << b;
  }
}

TEST(Manifest, faults_have_clear_errors) {
  // Each text has one fault, and the message must name the field with its full path. The date with
  // month 13 has the right shape, so the parser has to check ranges as well as the pattern.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[", "update manifest: not valid JSON"},
      {"[]", "update manifest: not a JSON object"},
      {R"({"platforms": {}})", "update manifest: missing version"},
      {R"({"version": 9, "platforms": {}})", "update manifest: version is not a string"},
      {R"({"version": "0.9", "platforms": {}})", "update manifest: bad version: invalid semantic version \"0.9\""},
      {R"({"version": "0.9.0"})", "update manifest: missing platforms"},
      {R"({"version": "0.9.0", "platforms": []})", "update manifest: platforms is not an object"},
      {R"({"version": "0.9.0", "notes": 1, "platforms": {}})", "update manifest: notes is not a string"},
      {R"({"version": "0.9.0", "pub_date": "yesterday", "platforms": {}})",
       "update manifest: pub_date \"yesterday\" is not an RFC 3339 time"},
      {R"({"version": "0.9.0", "pub_date": "2026-13-01T00:00:00Z", "platforms": {}})", "is not an RFC 3339 time"},
      {R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "update manifest: missing platforms.linux-x86_64.url"},
      {R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 1}}})",
       "update manifest: platforms.linux-x86_64.signature is not a string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_update_manifest(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_NE(parsed.error().chain_text().find(c.error), std::string::npos) << parsed.error().chain_text();
  }
  // Fractional seconds and a zone offset are valid in RFC 3339. An empty platforms object parses
  // too: a missing entry for this platform is an error of check(), not of the parser.
  auto ok = parse_update_manifest(R"({"version": "0.9.0", "pub_date": "2026-12-01T12:00:00.5+01:00", "platforms": {}})");
  ASSERT_TRUE(ok) << ok.error().chain_text();
  EXPECT_FALSE(ok->notes);
}

TEST(Minisign, the_shipped_public_key_parses) {
  // Default settings carry the shipped key, so a damaged key constant fails here and not at a
  // user's first update.
  auto key = parse_minisign_public_key(UpdaterSettings{}.public_key);
  ASSERT_TRUE(key) << key.error().chain_text();
  // The comment of the key file names the id as minisign prints it: D96E88F471863668.
  const std::array<std::uint8_t, 8> id = {0x68, 0x36, 0x86, 0x71, 0xF4, 0x88, 0x6E, 0xD9};
  EXPECT_EQ(key->key_id, id);
}

TEST(Minisign, malformed_files_are_refused) {
  const SigningKey signer;
  const std::string good = signer.sign("data");
  // Shows that an untouched signature parses, so the refusals below come from the malformed input.
  ASSERT_TRUE(parse_minisign_signature(good));
  // The cases go one layer deeper each time: the outer base64, the four-line form, the blob's
  // length ("AAAA" decodes to 3 bytes, not 74), and a blob of the right length whose algorithm
  // bytes are "ZZ".
  const struct {
    std::string base64_file;
    const char* error;
  } cases[] = {
      {"%%%", "signature is not valid base64"},
      {base64("untrusted comment: x\n"), "signature: not a minisign signature file"},
      {base64("untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n"), "signature: not base64 of 74 bytes"},
      {base64("untrusted comment: x\n" + base64(std::string(74, 'Z')) + "\ntrusted comment: t\n" +
              base64(std::string(64, 'g')) + "\n"),
       "signature: unsupported algorithm"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_minisign_signature(c.base64_file);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().chain_text(), c.error);
  }
  // One byte short of the 42 that a key blob takes, so the length check must be exact.
  auto key = parse_minisign_public_key(base64("untrusted comment: x\n" + base64(std::string(41, 'E')) + "\n"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().chain_text(), "public key: not base64 of 42 bytes");
}

}  // namespace
