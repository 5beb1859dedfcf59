// Test probe for process restart: started as `probe OUTPUT --restart-probe ARGS...`, it restarts
// itself once with the same arguments; the second image writes what it received to OUTPUT and ends
// through exit_process so the test sees the hooks' order and the flushed output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process_control.hpp"

namespace pc = orvalstream::platform;

namespace {

constexpr const char* kGeneration = "ORVALSTREAM_PROBE_GENERATION";
constexpr const char* kHook = "ORVALSTREAM_PROBE_HOOK";
constexpr const char* kFds = "ORVALSTREAM_PROBE_FDS";
// Set: the first image replaces its own file by rename before restarting, as an update's install does.
constexpr const char* kReplace = "ORVALSTREAM_PROBE_REPLACE";

bool replace_own_file() {
  const std::string path = pc::remembered_program_path();
  if (path.empty()) return false;
  const std::string copy = path + ".new";
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen(copy.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  char buffer[65536];
  for (std::size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) ok = std::fwrite(buffer, 1, n, out) == n;
  if (in != nullptr) std::fclose(in);
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok && ::chmod(copy.c_str(), 0755) == 0 && ::rename(copy.c_str(), path.c_str()) == 0;
}

int first_image() {
  // Inherited-looking descriptors without close-on-exec: the restart must not pass them on.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 4;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return 4;
  const std::string fds = std::to_string(pipe_fds[0]) + " " + std::to_string(pipe_fds[1]) + " " + std::to_string(sock);
  ::setenv(kFds, fds.c_str(), 1);
  ::setenv(kGeneration, "2", 1);
  pc::add_before_exit_hook([] { ::setenv(kHook, "ran", 1); });
  if (std::getenv(kReplace) != nullptr && !replace_own_file()) return 6;
  // An engine thread blocked in a read: exec must not wait for it.
  std::thread([fd = pipe_fds[0]] {
    char c;
    [[maybe_unused]] auto n = ::read(fd, &c, 1);
  }).detach();
  const vezadivo::Error error = pc::restart_process();
  std::fprintf(stderr, "restart failed: %s\n", error.message().c_str());
  return 3;
}

[[noreturn]] void second_image(int argc, char** argv) {
  // Checked before this image opens anything, which would take the lowest free numbers.
  std::string leaked;
  const char* fds = std::getenv(kFds);
  for (const char* p = fds != nullptr ? fds : ""; *p != '\0';) {
    char* end = nullptr;
    const long fd = std::strtol(p, &end, 10);
    if (end == p) break;
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) leaked += "leaked fd " + std::to_string(fd) + "\n";
    p = end;
  }
  // Left open and unflushed on purpose: exit_process must flush it.
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) ::_exit(5);
  for (int i = 2; i < argc; ++i) std::fprintf(out, "arg: %s\n", argv[i]);
  const char* hook = std::getenv(kHook);
  std::fprintf(out, "hook: %s\n%s", hook != nullptr ? hook : "not run", leaked.c_str());
  if (std::getenv(kReplace) != nullptr) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::fprintf(out, "exe: %s\n", exe);
  }
  pc::add_before_exit_hook([out] { std::fprintf(out, "exit hook 1\n"); });
  pc::add_before_exit_hook([out] {
    std::fprintf(out, "exit hook 2\n");
    pc::add_before_exit_hook([out] { std::fprintf(out, "exit hook added by 2\n"); });
  });
  pc::add_before_exit_hook([out] { std::fprintf(out, "exit hook 3\n"); });
  pc::exit_process(7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[2], "--restart-probe") != 0) return 2;
  pc::remember_process_arguments(argc, argv);
  if (std::getenv(kGeneration) == nullptr) return first_image();
  second_image(argc, argv);
}
