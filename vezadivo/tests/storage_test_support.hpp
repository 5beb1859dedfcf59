// Test helpers for the storage and file operation tests: a temporary folder, file lists, files on disk.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo::test_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "vezadivo-storage-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
