// The updater: a signed manifest fetched over HTTPS names a newer version and its artifact; the artifact
// is downloaded with a cap, its minisign signature checked with libsodium, and its tree moved over the
// installed one, all or nothing. No GTK here: it runs and is tested without a display.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/app_context.hpp"
#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

// Semantic-version precedence: negative, zero or positive; build metadata is ignored.
[[nodiscard]] int compare_versions(const SemanticVersion& a, const SemanticVersion& b);
[[nodiscard]] std::string format_version(const SemanticVersion& v);

struct UpdateArtifact {
  std::string url;
  std::string signature;  // base64 of a .minisig file's text
};

struct UpdateManifest {
  SemanticVersion version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as given
  std::map<std::string, UpdateArtifact> platforms;
};

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

[[nodiscard]] vezadivo::Result<UpdateManifest> parse_update_manifest(std::string_view json);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take base64 of the file's text, as the settings and the manifest carry them.
[[nodiscard]] vezadivo::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);
[[nodiscard]] vezadivo::Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

[[nodiscard]] vezadivo::Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                     std::span<const std::byte> data);

struct FetchOptions {
  std::string extra_ca_file;  // PEM, trusted beside the system's authorities; empty: none
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(10)};
};

// GET over https only (redirects too), certificates checked; a body over `max_bytes` fails.
[[nodiscard]] vezadivo::Result<std::string> https_get(const std::string& url, std::size_t max_bytes,
                                                      const FetchOptions& options);

struct InstallLimits {
  std::uint64_t max_unpacked_bytes = 1024ULL * 1024 * 1024;
  std::size_t max_entries = 20000;
};

// The prefix a program at `<prefix>/bin/orvalstream` was installed under.
[[nodiscard]] vezadivo::Result<std::filesystem::path> install_prefix_of(const std::filesystem::path& program_path);

// Unpacks a .tar.gz of the installed tree beside the prefix and moves its files over the prefix; any
// failure leaves the prefix as it was.
[[nodiscard]] vezadivo::Result<void> install_update_archive(std::span<const std::byte> archive,
                                                            const std::filesystem::path& program_path,
                                                            const InstallLimits& limits = {});

struct UpdaterOptions {
  std::filesystem::path program_path;  // where the running program was started from
  std::string platform = "linux-x86_64";
  std::size_t max_artifact_bytes = 256 * 1024 * 1024;
  InstallLimits install;
  FetchOptions fetch;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;
  std::optional<std::string> date;
};

// {version, current_version, body, date}, or null.
[[nodiscard]] std::string update_info_json(const std::optional<UpdateInfo>& info);

// Not thread-safe: UpdaterWorker runs one operation at a time.
class Updater {
 public:
  Updater(UpdaterSettings settings, SemanticVersion running, UpdaterOptions options);

  // A strictly newer version than the running one, or none; remembers it for download_and_install.
  [[nodiscard]] vezadivo::Result<std::optional<UpdateInfo>> check();
  [[nodiscard]] vezadivo::Result<void> download_and_install();

 private:
  UpdaterSettings settings_;
  SemanticVersion running_;
  UpdaterOptions options_;
  std::optional<UpdateManifest> pending_;
};

// The page's operations on a thread of their own; a call while one runs fails at once.
class UpdaterWorker {
 public:
  using Done = std::function<void(vezadivo::Result<std::string>)>;  // JSON text or the error

  explicit UpdaterWorker(Updater updater);
  ~UpdaterWorker();
  UpdaterWorker(const UpdaterWorker&) = delete;
  UpdaterWorker& operator=(const UpdaterWorker&) = delete;

  // "check" or "download_and_install"; `done` runs on the worker thread, or here when refused.
  void submit(std::string_view operation, Done done);

 private:
  void run();

  Updater updater_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<std::string, Done>> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvalstream::platform
