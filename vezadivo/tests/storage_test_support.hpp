// Test helpers for the storage and file operation tests: a temporary folder, file lists, files on disk.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

#include "temp_dir.hpp"

namespace vezadivo::test_support {

struct TestFile {
  std::string path;
  std::uint64_t length = 0;
  bool padding = false;
};

// The files laid end to end, as the metainfo walk gives them.
inline std::vector<core::FileDetails> file_details(const std::vector<TestFile>& files) {
  std::vector<core::FileDetails> out;
  std::uint64_t offset = 0;
  for (const TestFile& file : files) {
    core::FileDetails details;
    details.relative_filename = file.path;
    details.length = file.length;
    details.offset = offset;
    details.attributes.padding = file.padding;
    out.push_back(details);
    offset += file.length;
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where a test that makes many thousands of files makes them: in memory when the system offers a
// folder there, as a busy disk takes minutes over what memory does in seconds.
inline std::filesystem::path folder_for_many_files() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A test that must run under a small limit on open descriptors runs again in a child process with
// that soft limit, so this process keeps its own:
//   if (!test_support::in_descriptor_limited_child()) return test_support::rerun_with_descriptor_limit(1024);
inline constexpr const char* kDescriptorLimitVariable = "VEZADIVO_TEST_DESCRIPTOR_LIMIT";

inline bool in_descriptor_limited_child() { return ::getenv(kDescriptorLimitVariable) != nullptr; }

// Runs the current test alone in a child whose soft RLIMIT_NOFILE is `limit`, and expects it to
// pass within the deadline; the child is killed by its pid otherwise. The deadline allows for a
// sanitizer build on a loaded machine, which takes most of a minute over 100,000 files.
inline void rerun_with_descriptor_limit(rlim_t limit, std::chrono::seconds deadline = std::chrono::seconds(150)) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string variable = std::string(kDescriptorLimitVariable) + "=" + std::to_string(limit);
  // Everything the child needs is built before the fork: after it, only system calls.
  std::vector<std::string> args = {"/proc/self/exe", filter};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  std::string env_entry = variable;
  envp.push_back(env_entry.data());
  envp.push_back(nullptr);
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  ASSERT_GE(limits.rlim_max, limit) << "the hard limit is below the one to test under";
  limits.rlim_cur = limit;

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child run did not end within " << deadline.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child run ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child run failed (its output is above)";
}

// The soft limit on open descriptors in force.
inline rlim_t descriptor_limit() {
  rlimit limits{};
  ::getrlimit(RLIMIT_NOFILE, &limits);
  return limits.rlim_cur;
}

// Descriptors this process has open.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Captures every event while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::CapturingSink>()) { core::set_log_sink(sink_, core::Level::Trace); }
  ~LogCapture() { core::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] bool has(core::Level level, std::string_view target, std::string_view message) const {
    for (const auto& event : sink_->events()) {
      if (event.level == level && event.target == target && event.message == message) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<core::CapturingSink> sink_;
};

}  // namespace vezadivo::test_support
