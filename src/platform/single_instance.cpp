/*
 * A start either passes its arguments and working directory to a listener at a Unix socket path,
 * or binds that path itself and serves the starts that come later. acquire() tries to connect
 * first, and only when nothing listens does it clear a leftover file, bind and start a thread in
 * serve(). On the wire a message is a 4-byte length, the encoded body, and one acknowledgement
 * byte coming back. The serving thread and the destructor share an eventfd, which ends the waits
 * for a connection and for a client's bytes. The inode seen at bind time tells the destructor
 * whether the file at the path is still its own.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "vezadivo_core/log.hpp"

namespace orvalstream::platform {
namespace {

using vezadivo::Error;
using vezadivo::fail;
using vezadivo::Result;
using vezadivo::core::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvalstream::single_instance";
// The receiver sends this byte after its callback has run; the sender takes any other byte, or
// none in time, as a failed hand-over.
constexpr char kAck = 'k';
// How long a second start waits for the running one to confirm.
constexpr std::chrono::milliseconds kAckTimeout{5000};

std::string errno_text(int err) { return std::strerror(err); }

// Sole owner of a descriptor, closed on scope exit, so the early error returns below need no close
// of their own. -1 means it holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership: the caller must close the descriptor from here on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Most significant byte first, whatever the machine's order: 300 becomes 00 00 01 2c.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte 0xff would otherwise widen to
  // 0xffffffff and overwrite the higher bytes already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // A text as long as sun_path is refused too, as it would leave no room for the closing NUL,
  // which comes from the zeroed struct and not from the memcpy.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Own, a directory (not a link) and closed to group and others.
Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the directory test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  // 077 covers all bits of group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail(dir.string() + " is open to group or others");
  return {};
}

// Waits until the fd is readable, the stop fd fires (-1 stop) or the deadline passes (0).
int wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each turn, so a wait cut short by a signal does not extend the deadline.
    // Less than a whole millisecond left counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Without a stop fd only the first entry is polled.
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // Looked at before the data fd, so a stop wins even when bytes are waiting. A failed poll also
    // gives -1, so callers report both as stopped.
    if (stop_fd >= 0 && fds[1].revents != 0) return -1;
    // A hang-up or socket error also lands here; the recv that follows then tells which it was.
    return 1;
  }
}

// Reads exactly out.size() bytes before the deadline.
Result<void> read_exact(int fd, int stop_fd, std::span<char> out, Clock::time_point deadline) {
  // One deadline covers all the pieces, so a peer sending a byte at a time gains no extra time. An
  // empty span succeeds at once without waiting.
  std::size_t done = 0;
  while (done < out.size()) {
    const int ready = wait_readable(fd, stop_fd, deadline);
    if (ready == 0) return fail("timed out");
    if (ready < 0) return fail("stopped");
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return fail("connection closed early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; a plain send would raise
    // SIGPIPE, which by default ends the process. A send may take only part of the data, hence the
    // loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Hands this start over; false when nothing listens at the path.
Result<bool> try_hand_over(const sockaddr_un& addr, const Handover& handover) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // ECONNREFUSED is a socket file without a listener, ENOENT no file at all; both let the caller
    // go on to bind. Other errors are passed up, because an instance may still be running there.
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    return fail("connect: " + errno_text(errno));
  }
  const std::string body = encode_handover(handover);
  // Checked before the size is narrowed to 32 bits, and against the same cap the receiver applies
  // to the length prefix.
  if (body.size() > kMaxHandoverBytes) return fail("arguments too large to hand over");
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  message += body;
  if (auto sent = write_all(fd.get(), message); !sent) return fail(std::move(sent.error()).context("send"));
  char ack = 0;
  // The wait includes the other side's callback, not just the transfer, since the byte is sent
  // after it. Without the byte this is an error and not false, so the caller does not try to take
  // over the socket.
  if (auto got = read_exact(fd.get(), -1, {&ack, 1}, Clock::now() + kAckTimeout); !got || ack != kAck) {
    return fail("the running instance did not confirm the hand-over");
  }
  return true;
}

// Removes a leftover socket file, only when it is a socket of ours.
Result<void> remove_stale(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(path.string() + ": " + errno_text(errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(path.string() + " exists and is not a socket of this user");
  }
  // ENOENT is accepted: the file vanished after the lstat, which is the result wanted here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink " + path.string() + ": " + errno_text(errno));
  return {};
}

// The bound socket with its file's inode, which the destructor later compares before it unlinks
// the path.
struct Listener {
  Fd fd;
  unsigned long inode;
};

// Binds and checks the file is 0600 before listening, so no one connects through a wider mode.
Result<Listener> bind_listener(const sockaddr_un& addr, const std::filesystem::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno travels as a payload so that acquire() can tell EADDRINUSE, which it retries, from
    // errors that end the attempt.
    return fail(Error::with_payload("bind " + path.string() + ": " + errno_text(errno), errno));
  }
  struct stat st {};
  // bind creates the file with a mode cut by the umask, for example 0755 under 022, so the mode is
  // set explicitly and then read back. The 07777 mask makes the test cover the set-id and sticky
  // bits too.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    ::unlink(path.c_str());
    return fail("could not make " + path.string() + " private");
  }
  // Clients are served one after another; up to about 16 more can wait in the queue meanwhile.
  if (::listen(fd.get(), 16) != 0) {
    ::unlink(path.c_str());
    return fail("listen: " + errno_text(errno));
  }
  return Listener{std::move(fd), static_cast<unsigned long>(st.st_ino)};
}

// The identifier becomes both a file and a folder name, so a slash or a dot name would lead to
// another folder, and a NUL would cut the path short in the system calls.
bool valid_identifier(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

SocketEnvironment SocketEnvironment::from_process() {
  // An unset variable stays nullopt and one set to nothing becomes an empty string; the path
  // choice below skips both.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return {get("XDG_RUNTIME_DIR"), get("XDG_CACHE_HOME"), get("HOME")};
}

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier, const SocketEnvironment& env) {
  if (!valid_identifier(identifier)) return fail("invalid application identifier");
  const std::string file = std::string(identifier) + ".sock";
  // An empty or relative value is passed over silently; an absolute one that fails the check is
  // logged before the fallback.
  if (env.runtime_dir && !env.runtime_dir->empty() && env.runtime_dir->front() == '/') {
    const std::filesystem::path dir(*env.runtime_dir);
    auto ok = check_private_dir(dir);
    if (ok) return dir / file;
    VEZADIVO_EVENT(vezadivo::core::Span(), Level::Warn, kTarget, "runtime dir unusable, using the cache folder",
                   vezadivo::core::field("reason", ok.error().chain_text()));
  }
  std::filesystem::path base;
  if (env.cache_home && !env.cache_home->empty() && env.cache_home->front() == '/') {
    base = *env.cache_home;
  } else if (env.home && !env.home->empty() && env.home->front() == '/') {
    // With the home /home/u and the identifier app, the result is /home/u/.cache/app/app.sock.
    base = std::filesystem::path(*env.home) / ".cache";
  } else {
    return fail("no runtime dir, cache dir or home to place the single-instance socket in");
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail("create " + base.string() + ": " + ec.message());
  const auto dir = base / std::string(identifier);
  // The last folder is made apart from its parents so that it gets mode 0700 from the start. One
  // that already exists is accepted here and judged by the check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("mkdir " + dir.string() + ": " + errno_text(errno));
  }
  if (auto ok = check_private_dir(dir); !ok) return fail(std::move(ok.error()));
  return dir / file;
}

// Layout: the argument count, each argument as length and bytes, then the working directory in the
// same form. The argument "a" with the directory "/" gives 4 + 5 + 5 = 14 bytes.
std::string encode_handover(const Handover& handover) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(handover.args.size()));
  for (const auto& arg : handover.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(handover.cwd.size()));
  out += handover.cwd;
  return out;
}

Result<Handover> decode_handover(std::span<const char> body) {
  std::size_t pos = 0;
  auto take_u32 = [&]() -> std::optional<std::uint32_t> {
    // pos never passes body.size(), so the subtraction cannot wrap; comparing what is left also
    // avoids adding an untested length to pos.
    if (body.size() - pos < 4) return std::nullopt;
    const auto v = get_u32(body.data() + pos);
    pos += 4;
    return v;
  };
  auto take_text = [&]() -> std::optional<std::string> {
    const auto len = take_u32();
    if (!len || body.size() - pos < *len) return std::nullopt;
    std::string text(body.data() + pos, *len);
    pos += *len;
    // argv and paths cannot hold a NUL.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
  };
  if (body.size() > kMaxHandoverBytes) return fail("hand-over message too large");
  const auto count = take_u32();
  if (!count) return fail("hand-over message truncated");
  // The cap is tested before the reserve below, so a false count cannot ask for a huge allocation.
  // Zero is refused because the first argument is the program path.
  if (*count == 0 || *count > kMaxHandoverArgs) return fail("hand-over argument count out of range");
  Handover out;
  out.args.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = take_text();
    if (!arg) return fail("hand-over argument malformed");
    out.args.push_back(std::move(*arg));
  }
  auto cwd = take_text();
  if (!cwd) return fail("hand-over working directory malformed");
  if (cwd->empty() || cwd->front() != '/') return fail("hand-over working directory is not absolute");
  // The body must be used up exactly, so a message whose inner lengths disagree with its prefix is
  // not half accepted.
  if (pos != body.size()) return fail("hand-over message has trailing bytes");
  out.cwd = std::move(*cwd);
  return out;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                         const Handover& this_start, Callback callback,
                                                         Options options) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(std::move(addr.error()));
  // A start racing ours may bind between our stale check and bind; then it is the one to hand to.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Connecting comes first on each turn: the socket file may be removed only after the
    // connection shows that nobody listens on it.
    auto handed = try_hand_over(*addr, this_start);
    if (!handed) return fail(std::move(handed.error()).context("hand-over to the running instance"));
    if (*handed) return Acquired{};
    if (auto removed = remove_stale(socket_path); !removed) return fail(std::move(removed.error()));
    auto listener = bind_listener(*addr, socket_path);
    if (!listener) {
      const int* err = listener.error().payload<int>();
      // Only a path taken since the removal leads to another turn, where the hand-over is tried
      // again with the new owner.
      if (err != nullptr && *err == EADDRINUSE) continue;
      return fail(std::move(listener.error()));
    }
    // Non-blocking, so the destructor's write to it cannot hang.
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
      ::unlink(socket_path.c_str());
      return fail("eventfd: " + errno_text(errno));
    }
    const unsigned long inode = listener->inode;
    // release() moves the listening descriptor to the new object, whose destructor closes it along
    // with stop_fd.
    std::unique_ptr<SingleInstance> primary(new SingleInstance(socket_path, listener->fd.release(), stop_fd, inode,
                                                               std::move(callback), options));
    return Acquired{std::move(primary)};
  }
  return fail("another start keeps taking the single-instance socket");
}

// The thread starts inside the initialiser list and uses the other fields at once, so thread_ must
// stay the last member declared in the class.
SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, int stop_fd, unsigned long inode,
                               Callback callback, Options options)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      inode_(inode),
      callback_(std::move(callback)),
      options_(options),
      thread_([this] { serve(); }) {}

// The order matters: signal, join, then unlink and close, so the thread never polls a closed or
// reused descriptor. It must not run on the serving thread, such as from inside the callback,
// because a thread cannot join itself.
SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable and also stops a wait that
  // begins after this write.
  [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  // Remove the file only while it is still the one we bound.
  struct stat st {};
  // If another start has since put its own socket at this path, the inode normally differs and
  // that file is left alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VEZADIVO_EVENT(vezadivo::core::Span(), Level::Error, kTarget, "poll failed",
                     vezadivo::core::field("error", errno_text(errno)));
      return;
    }
    // Stop is tested before new connections, so clients still queued are not served during
    // shutdown.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    serve_client(client.get());
  }
}

void SingleInstance::serve_client(int fd) {
  auto drop = [](std::string_view why) {
    VEZADIVO_EVENT(vezadivo::core::Span(), Level::Error, kTarget, "hand-over message dropped",
                   vezadivo::core::field("reason", why));
  };
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, not the message, so the sender's user is checked before
  // any of its bytes are read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) || cred.uid != ::geteuid()) {
    drop("peer is another user");
    return;
  }
  // Prefix and body share this one deadline, which bounds how long a slow client can keep the next
  // ones waiting for its message.
  const auto deadline = Clock::now() + options_.read_timeout;
  char prefix[4];
  if (auto got = read_exact(fd, stop_fd_, prefix, deadline); !got) return drop(got.error().message());
  const std::uint32_t size = get_u32(prefix);
  // Tested before the body is allocated, since the prefix is whatever the client chose to send.
  if (size > kMaxHandoverBytes) return drop("length prefix over the cap");
  std::string body(size, '\0');
  if (auto got = read_exact(fd, stop_fd_, body, deadline); !got) return drop(got.error().message());
  auto handover = decode_handover(body);
  if (!handover) return drop(handover.error().message());
  // An exception caught here is logged and the acknowledgement still goes out: the message did
  // arrive, so the later start counts as handed over.
  try {
    callback_(handover->args, handover->cwd);
  } catch (const std::exception& e) {
    VEZADIVO_EVENT(vezadivo::core::Span(), Level::Error, kTarget, "second-instance callback threw",
                   vezadivo::core::field("error", e.what()));
  }
  (void)write_all(fd, std::string_view(&kAck, 1));
}

}  // namespace orvalstream::platform
