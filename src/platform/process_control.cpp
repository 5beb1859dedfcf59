#include "platform/process_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

namespace orvalstream::platform {
namespace {

struct ProcessState {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::string program_path;
  std::vector<std::function<void()>> hooks;
};

ProcessState& state() {
  // Never destroyed: hooks may run while static destructors would already have.
  static auto* s = new ProcessState;
  return *s;
}

// Takes one hook at a time so a hook may add another (it runs next) and another thread may still add.
void run_hooks() {
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(state().mutex);
      if (state().hooks.empty()) return;
      hook = std::move(state().hooks.back());
      state().hooks.pop_back();
    }
    if (hook) hook();
  }
}

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The new image gets only stdin, stdout and stderr: sockets and files of this one must not leak into it.
// Marked close-on-exec rather than closed, so a failed exec leaves this process intact.
void mark_descriptors_cloexec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void remember_process_arguments(int argc, char** argv) {
  std::vector<std::string> copy;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) copy.emplace_back(argv[i]);
  std::string program;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) program.assign(buffer, static_cast<std::size_t>(n));
  std::lock_guard lock(state().mutex);
  state().arguments = std::move(copy);
  state().program_path = std::move(program);
}

std::string remembered_program_path() {
  std::lock_guard lock(state().mutex);
  return state().program_path;
}

void add_before_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(state().mutex);
  state().hooks.push_back(std::move(hook));
}

void exit_process(int code) {
  run_hooks();
  flush_output();
  // No unwinding and no static destructors: the engine's threads may still be running.
  ::_exit(code);
}

vezadivo::Error restart_process() {
  std::vector<std::string> arguments;
  std::string program;
  {
    std::lock_guard lock(state().mutex);
    arguments = state().arguments;
    program = state().program_path;
  }
  // Without a remembered path, the running image is the best there is.
  if (program.empty()) program = "/proc/self/exe";
  if (arguments.empty()) return vezadivo::Error("cannot restart: the program's arguments were not remembered");

  run_hooks();
  flush_output();
  mark_descriptors_cloexec();
  // The new image starts with no signal blocked, whichever thread asks for the restart.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  const int err = errno;
  return vezadivo::Error("cannot restart: execv " + program + ": " + std::strerror(err));
}

}  // namespace orvalstream::platform
