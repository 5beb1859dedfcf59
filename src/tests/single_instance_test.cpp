// The single-instance hand-over over real Unix sockets in a private temporary directory.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace orvalstream::platform {

// Readable failures instead of byte dumps.
void PrintTo(const Handover& h, std::ostream* os) {
  *os << "{args:";
  // The quotes keep empty arguments and arguments with spaces recognisable in a failure message.
  for (const auto& a : h.args) *os << " \"" << a << "\"";
  *os << ", cwd: \"" << h.cwd << "\"}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vezadivo::test_support::TempDir;

// Collects what the primary's callback receives.
class Received {
 public:
  // The returned callback captures this, so the object must outlive the instance it is given to.
  // The lock is needed because hand-overs arrive on the server's side while the test thread reads
  // the list.
  SingleInstance::Callback callback() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(mutex_);
      got_.push_back({args, cwd});
      changed_.notify_all();
    };
  }
  // Waits until `count` hand-overs arrived, with a deadline.
  std::vector<Handover> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before sleeping, so a hand-over that came earlier is
    // not missed. When the deadline passes, the list is returned as it stands, and the caller's
    // comparison fails instead of hanging. Extra hand-overs are returned too, so a comparison also
    // catches duplicates.
    changed_.wait_for(lock, 5s, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  // Guards got_; changed_ is signalled after each addition.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handover> got_;
};

mode_t mode_of(const fs::path& p) {
  // lstat looks at the path itself and does not follow a symbolic link. The mask keeps the
  // permission bits with setuid, setgid and sticky, and drops the file type.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Opens a bare connection without sending anything, so a test can write any bytes it likes. The
// caller owns the descriptor and has to close it.
int connect_raw(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field into a zeroed structure keeps the path
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

std::string u32(std::uint32_t v) {
  // Most significant byte first, the order the message format uses for its lengths: u32(4) is 00
  // 00 00 04. The braces build the string from four separate characters, so zero bytes are kept.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Holds spaces, an empty argument and multi-byte characters, so an encoding that splits on blanks,
// drops empty entries or alters bytes would fail the comparison.
const Handover kSecond{{"/usr/bin/orvalstream", "a file with spaces.torrent", "", "magnet-\xc3\xbc\xe2\x9c\x93.torrent"},
                       "/home/someone/Downloads/dir with space"};
const Handover kFirst{{"/usr/bin/orvalstream"}, "/"};

// socket is computed from dir, so dir must be declared first. Tests create the fixture before
// acquiring an instance; locals are destroyed in reverse, so the folder and the callback's target
// outlive the server.
struct Fixture {
  TempDir dir;
  fs::path socket = dir.path() / "com.orvalstream.test.sock";
  Received received;
};

TEST(SingleInstance, second_start_hands_its_exact_arguments_and_working_directory_to_the_first) {
  Fixture f;
  auto first = SingleInstance::acquire(f.socket, kFirst, f.received.callback());
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_FALSE(first->handed_over());
  // Only the owner may read or write the socket file.
  EXPECT_EQ(mode_of(f.socket), 0600u);

  Received unused;
  auto second = SingleInstance::acquire(f.socket, kSecond, unused.callback());
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(second->handed_over());
  // Comparing the whole list checks that one hand-over arrived and that it is equal in every
  // argument and in the directory.
  EXPECT_EQ(f.received.wait_for(1), std::vector<Handover>{kSecond});
}

TEST(SingleInstance, destruction_joins_the_server_and_removes_its_socket_so_a_later_start_is_primary) {
  Fixture f;
  {
    // The inner scope ends the first instance, so the checks after it see what its destructor left
    // behind.
    auto first = SingleInstance::acquire(f.socket, kFirst, f.received.callback());
    ASSERT_TRUE(first && !first->handed_over());
    ASSERT_TRUE(fs::exists(fs::symlink_status(f.socket)));
  }
  // symlink_status examines the path itself, so a dangling link left there would also count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.socket)));
  auto again = SingleInstance::acquire(f.socket, kFirst, f.received.callback());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->handed_over());
}

TEST(SingleInstance, a_stale_socket_file_is_replaced_but_a_file_of_another_kind_is_refused) {
  Fixture f;
  {
    // A socket left behind by a crashed run: bound, never unlinked.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, f.socket.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the file and closing the descriptor does not remove it. Nobody listens on it
    // afterwards, so a connection attempt is refused, which is how a stale socket differs from a
    // live primary.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    auto primary = SingleInstance::acquire(f.socket, kFirst, f.received.callback());
    ASSERT_TRUE(primary) << primary.error().chain_text();
    EXPECT_FALSE(primary->handed_over());
    EXPECT_EQ(mode_of(f.socket), 0600u);
  }
  // The primary above has been destroyed and has removed its socket, so the path is free for an
  // ordinary file. Acquiring must then fail and leave that file in place, since it may be
  // someone's data.
  std::ofstream(f.socket) << "not a socket";
  EXPECT_FALSE(SingleInstance::acquire(f.socket, kFirst, f.received.callback()));
  EXPECT_TRUE(fs::is_regular_file(f.socket));
}

TEST(SingleInstance, hostile_messages_are_dropped_and_the_next_good_client_is_served) {
  const std::string good_body = encode_handover(kSecond);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Used as a body of just four bytes, the argument count, set one above the maximum. The count
  // alone has to be enough for a refusal.
  std::string too_many = u32(kMaxHandoverArgs + 1);
  // A message is a four-byte body length followed by the body: an argument count, each argument
  // with its own length, then the directory with its length. Each case breaks one rule of that
  // layout. In "arg length past the end" the body has 12 bytes, yet its single argument claims
  // 1000. The two-byte prefix passes its size explicitly because a plain literal would end at the
  // first zero byte.
  const Case cases[] = {
      {"length over the cap", u32(kMaxHandoverBytes + 1) + good_body},
      {"truncated body", u32(static_cast<std::uint32_t>(good_body.size())) + good_body.substr(0, 10)},
      {"truncated prefix", std::string("\0\0", 2)},
      {"too many args", u32(4) + too_many},
      {"no args", u32(8) + u32(0) + u32(0)},
      {"arg length past the end", u32(12) + u32(1) + u32(1000) + u32(0)},
      {"trailing bytes", u32(static_cast<std::uint32_t>(good_body.size() + 1)) + good_body + "x"},
      {"relative cwd", [] {
         // The encoder accepts a relative directory, so the framing of this message is correct and
         // only the check on the directory can turn it down.
         const auto b = encode_handover({{"/p"}, "rel"});
         return u32(static_cast<std::uint32_t>(b.size())) + b;
       }()},
      {"garbage", u32(6) + "\xff\xfe\xfd\xfc\xfb\xfa"},
  };
  Fixture f;
  // The short timeout keeps the loop quick should the server wait for bytes that never come.
  auto primary = SingleInstance::acquire(f.socket, kFirst, f.received.callback(), {.read_timeout = 300ms});
  ASSERT_TRUE(primary && !primary->handed_over());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_raw(f.socket);
    // MSG_NOSIGNAL turns a write to an already closed connection into an error instead of a signal
    // that would end the test program. Shutting down the sending side afterwards gives the server
    // an end of input, so truncated messages are recognised as such.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // The server closes without confirming.
    char ack = 0;
    // Zero means an orderly close; a negative value is also accepted, since closing with unread
    // data can reset the connection. Either way no confirmation byte came. The blocking read also
    // waits for the server to finish with this message before the next one is sent.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);
    ::close(fd);
  }
  Received unused;
  auto good = SingleInstance::acquire(f.socket, kSecond, unused.callback());
  ASSERT_TRUE(good) << good.error().chain_text();
  EXPECT_TRUE(good->handed_over());
  // Exactly one entry, the good one, shows that none of the malformed messages reached the
  // callback.
  EXPECT_EQ(f.received.wait_for(1), std::vector<Handover>{kSecond});
}

TEST(SingleInstance, a_client_of_another_user_is_refused_even_when_the_file_modes_let_it_in) {
  // Only root can switch to another user in the child process below.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Fixture f;
  auto primary = SingleInstance::acquire(f.socket, kFirst, f.received.callback());
  ASSERT_TRUE(primary && !primary->handed_over());
  // Open the modes so only the peer check stands in the way.
  fs::permissions(f.dir.path(), fs::perms::all, fs::perm_options::replace);
  // Connecting needs search permission on the folder and write permission on the socket, so both
  // are opened up.
  fs::permissions(f.socket, fs::perms::all, fs::perm_options::replace);
  // The message is well formed, so a refusal cannot be blamed on its contents. It is built before
  // the fork, leaving the child little to do beyond system calls.
  const std::string body = encode_handover({{"/intruder"}, "/"});
  const std::string message = u32(static_cast<std::uint32_t>(body.size())) + body;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because giving up the root user also gives up the right to
    // change groups. The child leaves through _exit so that no destructors run there; they would
    // act on the folder and socket the parent still uses.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, f.socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  // Waiting here ensures the refused attempt is over before the good client starts.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 2: could not connect, 3: could not switch user";

  // A start by the same user still gets through, and the received list holds nothing from the
  // child.
  Received unused;
  auto good = SingleInstance::acquire(f.socket, kSecond, unused.callback());
  ASSERT_TRUE(good && good->handed_over());
  EXPECT_EQ(f.received.wait_for(1), std::vector<Handover>{kSecond});
}

TEST(SingleInstance, a_silent_client_times_out_and_does_not_block_the_next_start) {
  Fixture f;
  auto primary = SingleInstance::acquire(f.socket, kFirst, f.received.callback(), {.read_timeout = 200ms});
  ASSERT_TRUE(primary && !primary->handed_over());
  // This connection stays open until the end of the test, so the server gets neither data nor an
  // end of input and can only get rid of it through its 200 ms timeout.
  const int silent = connect_raw(f.socket);
  Received unused;
  auto second = SingleInstance::acquire(f.socket, kSecond, unused.callback());
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(second->handed_over());
  EXPECT_EQ(f.received.wait_for(1), std::vector<Handover>{kSecond});
  ::close(silent);
}

TEST(SingleInstance, destruction_is_not_held_up_by_a_client_in_the_middle_of_its_message) {
  Fixture f;
  // With a timeout of one hour, a destructor that waited for the pending read to expire would
  // visibly hang the test.
  auto primary = SingleInstance::acquire(f.socket, kFirst, f.received.callback(), {.read_timeout = 1h});
  ASSERT_TRUE(primary && !primary->handed_over());
  const int partial = connect_raw(f.socket);
  // Two of the four length bytes leave the server waiting for the rest of the prefix.
  ASSERT_EQ(::send(partial, "\0\0", 2, MSG_NOSIGNAL), 2);
  // Destroys the running instance while the client is still connected. The next check shows that
  // the socket file is removed in this case too.
  primary->primary.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.socket)));
  ::close(partial);
}

TEST(SingleInstanceSocketPath, uses_a_private_runtime_dir_else_a_private_cache_folder) {
  TempDir tmp;
  const fs::path good = tmp.path() / "run-good";
  const fs::path open = tmp.path() / "run-open";
  const fs::path cache = tmp.path() / "cache";
  const fs::path home = tmp.path() / "home";
  fs::create_directory(good);
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(open);
  // This gives mode 0750: group access alone is enough for the runtime folder to be passed over.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  const std::string id = "com.orvalstream.app";
  const std::string file = id + ".sock";
  struct Case {
    const char* name;
    SocketEnvironment env;
    fs::path expected;
  };
  // The environment fields are runtime folder, cache home and home, tried in that order. A
  // relative, missing or group-accessible runtime folder is skipped, and a relative cache home
  // falls back to ".cache" under home. The fallback adds a subfolder named after the identifier,
  // while the runtime folder holds the socket directly.
  const Case cases[] = {
      {"private runtime dir", {good.string(), cache.string(), home.string()}, good / file},
      {"runtime dir open to group", {open.string(), cache.string(), home.string()}, cache / id / file},
      {"relative runtime dir", {"run", cache.string(), home.string()}, cache / id / file},
      {"missing runtime dir", {(tmp.path() / "none").string(), cache.string(), home.string()}, cache / id / file},
      {"no cache home", {std::nullopt, std::nullopt, home.string()}, home / ".cache" / id / file},
      {"relative cache home", {std::nullopt, "cache", home.string()}, home / ".cache" / id / file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = single_instance_socket_path(id, c.env);
    ASSERT_TRUE(path) << path.error().chain_text();
    EXPECT_EQ(*path, c.expected);
    EXPECT_EQ(mode_of(path->parent_path()) & 077, 0u);
    // Neither cache nor home exists beforehand, so in the fallback cases the folder is created by
    // the call and must come out as exactly 0700.
    if (path->parent_path() != good) {
      EXPECT_EQ(mode_of(path->parent_path()), 0700u);
    }
  }
}

TEST(SingleInstanceSocketPath, refuses_an_open_fallback_folder_a_bad_identifier_or_nowhere_to_go) {
  TempDir tmp;
  const fs::path cache = tmp.path() / "cache";
  fs::create_directories(cache / "com.orvalstream.app");
  // The folder already exists with mode 0701. A single search bit for others is enough to have it
  // refused, and with no home given there is no further place to try.
  fs::permissions(cache / "com.orvalstream.app", fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  const SocketEnvironment env{std::nullopt, cache.string(), std::nullopt};
  EXPECT_FALSE(single_instance_socket_path("com.orvalstream.app", env));
  // The identifier becomes part of the path, so "../x" would lead out of the cache folder and an
  // empty one would name no subfolder at all.
  EXPECT_FALSE(single_instance_socket_path("../x", env));
  EXPECT_FALSE(single_instance_socket_path("", env));
  // The identifier is fine here, but with no folder set in the environment there is nothing to
  // build a path from, so the call fails.
  EXPECT_FALSE(single_instance_socket_path("x", SocketEnvironment{}));
}

}  // namespace
}  // namespace orvalstream::platform
