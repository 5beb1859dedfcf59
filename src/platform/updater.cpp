/*
 * Finds out whether a newer version is on offer and carries it through to installation.
 * Updater::check walks the endpoints until one yields a manifest that parses, compares its version
 * with the running one and keeps the manifest in pending_; download_and_install works from that,
 * so it needs a check that found an update first. UpdaterWorker owns the Updater and a thread:
 * submit hands over a job under mutex_, and run carries it out and passes JSON text or an error to
 * the callback. busy_ stays set from acceptance until the operation ends, which keeps a second job
 * out.
 */
#include "platform/updater.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace orvalstream::platform {
namespace {

// The pieces are views into the caller's text, which must outlive them. Empty pieces are kept:
// "a..b" gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// An empty piece is not a number. The lambda takes unsigned char because std::isdigit is undefined
// for negative values.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Numeric identifiers may exceed 64 bits: compared by digit count, then digit by digit.
int compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, more digits means a larger number: "10" beats "9" here, though it
  // would lose a plain text comparison.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above one with it, so 1.0.0 is newer than 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto xs = split_dots(a);
  const auto ys = split_dots(b);
  // The first differing identifier decides. For "alpha.2" and "alpha.10" the first pair ties and
  // the second compares as numbers, giving -1.
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const bool xn = all_digits(xs[i]);
    const bool yn = all_digits(ys[i]);
    int c = 0;
    if (xn && yn) {
      c = compare_numeric(xs[i], ys[i]);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      const int raw = xs[i].compare(ys[i]);
      c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers tie, the longer list is newer: "alpha" ranks below "alpha.1".
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

// The scheme matches in any letter case. At least one character must follow it, which also keeps
// the index in the last line within the text.
bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return url[scheme.size()] != '/';
}

// The bounds test comes first because substr throws when pos lies past the end.
bool digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  return pos + count <= s.size() && all_digits(s.substr(pos, count));
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
bool is_rfc3339(std::string_view s) {
  // The length test precedes every direct index: 19 characters of date and time plus at least one
  // for the zone make 20.
  if (!digits_at(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
      !digits_at(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2) || s[13] != ':' ||
      !digits_at(s, 14, 2) || s[16] != ':' || !digits_at(s, 17, 2)) {
    return false;
  }
  // Reads two digits at an offset into s without checking them, so callers must have confirmed the
  // digits first.
  auto num = [&](std::size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); };
  // Seconds may reach 60 to admit a leap second.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 || num(17) > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    // A point needs at least one digit after it, so "12:00:00.Z" is refused.
    if (pos == start) return false;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return true;
  // num indexes s, not zone, hence the offsets from pos: for "+05:30" it reads 5 at pos + 1 and 30
  // at pos + 4. An empty zone fails the length test.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
         digits_at(zone, 4, 2) && num(pos + 1) <= 23 && num(pos + 4) <= 59;
}

using Json = nlohmann::json;

// The where prefix places the key in the error text: "platforms.linux-x86_64." with "url" reports
// platforms.linux-x86_64.url. It is empty for top-level keys.
vezadivo::Result<std::string> required_string(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return vezadivo::fail(fmt::format("update manifest: missing {}{}", where, key));
  if (!it->is_string()) return vezadivo::fail(fmt::format("update manifest: {}{} is not a string", where, key));
  return it->get<std::string>();
}

// An absent key and an explicit null both give an empty optional; another type is an error rather
// than being dropped.
vezadivo::Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return vezadivo::fail(fmt::format("update manifest: {} is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// The first unequal number decides, and the pre-release counts only when all three tie: 1.3.0-beta
// is newer than 1.2.9.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::string format_version(const SemanticVersion& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build_metadata.empty()) out += "+" + v.build_metadata;
  return out;
}

vezadivo::Result<UpdateManifest> parse_update_manifest(std::string_view json) {
  // The cap is applied before parsing, so oversized text never reaches the JSON parser.
  if (json.size() > kMaxManifestBytes) {
    return vezadivo::fail(fmt::format("update manifest: over {} bytes", kMaxManifestBytes));
  }
  // With exceptions off, malformed text yields a discarded value, which must be ruled out before
  // the document is used.
  const Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return vezadivo::fail("update manifest: not valid JSON");
  if (!doc.is_object()) return vezadivo::fail("update manifest: not a JSON object");

  UpdateManifest manifest;
  auto version = required_string(doc, "version", "");
  if (!version) return vezadivo::fail(std::move(version.error()));
  auto parsed = parse_semantic_version(*version);
  if (!parsed) return vezadivo::fail(std::move(parsed.error()).context("update manifest: bad version"));
  manifest.version = std::move(*parsed);
  // The text as given is kept beside the parsed form, because check reports it to the page. It is
  // moved only after parsing has read it.
  manifest.version_text = std::move(*version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return vezadivo::fail(std::move(notes.error()));
  manifest.notes = std::move(*notes);
  auto date = optional_string(doc, "pub_date");
  if (!date) return vezadivo::fail(std::move(date.error()));
  if (*date && !is_rfc3339(**date)) {
    return vezadivo::fail(fmt::format("update manifest: pub_date \"{}\" is not an RFC 3339 time", **date));
  }
  manifest.pub_date = std::move(*date);

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return vezadivo::fail("update manifest: missing platforms");
  if (!platforms->is_object()) return vezadivo::fail("update manifest: platforms is not an object");
  // Every platform's entry must be complete, so a broken entry for another platform refuses the
  // whole manifest. The URL scheme is left to check, which looks only at the artifact for its own
  // platform.
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = fmt::format("platforms.{}.", name);
    if (!entry.is_object()) return vezadivo::fail(fmt::format("update manifest: {} is not an object", name));
    auto url = required_string(entry, "url", where);
    if (!url) return vezadivo::fail(std::move(url.error()));
    auto signature = required_string(entry, "signature", where);
    if (!signature) return vezadivo::fail(std::move(signature.error()));
    manifest.platforms[name] = UpdateArtifact{std::move(*url), std::move(*signature)};
  }
  return manifest;
}

std::string update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  Json out = Json::object();
  out["version"] = info->version;
  out["current_version"] = info->current_version;
  out["body"] = info->body ? Json(*info->body) : Json(nullptr);
  out["date"] = info->date ? Json(*info->date) : Json(nullptr);
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Updater::Updater(UpdaterSettings settings, SemanticVersion running, UpdaterOptions options)
    : settings_(std::move(settings)), running_(std::move(running)), options_(std::move(options)) {}

vezadivo::Result<std::optional<UpdateInfo>> Updater::check() {
  // Forgetting the earlier result first means that a failed check, or one that finds nothing
  // newer, leaves nothing to install.
  pending_.reset();
  if (settings_.endpoints.empty()) return vezadivo::fail("no update endpoint is configured");
  // Every endpoint is checked before any is asked, so a plain-http one is never contacted.
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https_url(endpoint)) return vezadivo::fail(fmt::format("update endpoint is not https: {}", endpoint));
  }
  std::optional<vezadivo::Error> last;
  std::optional<UpdateManifest> manifest;
  // Endpoints are tried in order and the first manifest that parses wins, even if its version is
  // not newer. Fetch and parse errors move on to the next, and only the last error is kept.
  for (const auto& endpoint : settings_.endpoints) {
    auto body = https_get(endpoint, kMaxManifestBytes, options_.fetch);
    if (!body) {
      last = std::move(body.error()).context("cannot fetch the update manifest");
      continue;
    }
    auto parsed = parse_update_manifest(*body);
    if (!parsed) {
      last = std::move(parsed.error());
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  // Dereferencing last is valid here: the list is not empty, and each endpoint that gave no
  // manifest has set it.
  if (!manifest) return vezadivo::fail(std::move(*last));

  if (compare_versions(manifest->version, running_) <= 0) return std::optional<UpdateInfo>();
  const auto artifact = manifest->platforms.find(options_.platform);
  if (artifact == manifest->platforms.end()) {
    return vezadivo::fail(fmt::format("no update for {}", options_.platform));
  }
  if (!is_https_url(artifact->second.url)) {
    return vezadivo::fail(fmt::format("update artifact URL is not https: {}", artifact->second.url));
  }
  // The texts are copied out before the manifest is moved into pending_. Storing it this late
  // means pending_ holds only a newer version with an https artifact for this platform.
  UpdateInfo info{manifest->version_text, format_version(running_), manifest->notes, manifest->pub_date};
  pending_ = std::move(manifest);
  return std::optional<UpdateInfo>(std::move(info));
}

vezadivo::Result<void> Updater::download_and_install() {
  if (!pending_) return vezadivo::fail("no update checked");
  // The lookup cannot miss, since check stores a manifest only after finding this platform in it.
  // The reference points into pending_, which must stay set while it is used.
  const UpdateArtifact& artifact = pending_->platforms.at(options_.platform);
  // Checked before the download, so a bad setting or manifest costs no transfer.
  auto key = parse_minisign_public_key(settings_.public_key);
  if (!key) return vezadivo::fail(std::move(key.error()).context("the updater's public key"));
  auto signature = parse_minisign_signature(artifact.signature);
  if (!signature) return vezadivo::fail(std::move(signature.error()).context("the update's signature"));
  if (auto prefix = install_prefix_of(options_.program_path); !prefix) return vezadivo::fail(std::move(prefix.error()));

  auto body = https_get(artifact.url, options_.max_artifact_bytes, options_.fetch);
  if (!body) return vezadivo::fail(std::move(body.error()).context("cannot download the update"));
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(body->data()), body->size());
  // Verification and installation use the same bytes, a view into body, and nothing is unpacked
  // until the signature has passed.
  if (auto verified = verify_minisign(*key, *signature, bytes); !verified) {
    return vezadivo::fail(std::move(verified.error()));
  }
  if (auto installed = install_update_archive(bytes, options_.program_path, options_.install); !installed) {
    return vezadivo::fail(std::move(installed.error()).context("cannot install the update"));
  }
  // Cleared only on success, so after a failure the operation can be tried again without another
  // check.
  pending_.reset();
  return {};
}

// thread_ is declared last and therefore started last, when the mutex, condition variable and
// flags that run uses already exist.
UpdaterWorker::UpdaterWorker(Updater updater) : updater_(std::move(updater)), thread_([this] { run(); }) {}

// The join waits for an operation in progress to finish, because run looks at stopping_ only
// between jobs.
UpdaterWorker::~UpdaterWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void UpdaterWorker::submit(std::string_view operation, Done done) {
  if (operation != "check" && operation != "download_and_install") {
    done(vezadivo::fail(fmt::format("unknown updater operation \"{}\"", operation)));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Testing and setting busy_ under one lock lets just one of several simultaneous callers in.
    // done is moved only on this path, so it is still intact for the refusal below.
    if (!busy_ && !stopping_) {
      busy_ = true;
      job_.emplace(std::string(operation), std::move(done));
      wake_.notify_all();
      return;
    }
  }
  done(vezadivo::fail("an update operation is already running"));
}

void UpdaterWorker::run() {
  for (;;) {
    std::pair<std::string, Done> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || job_.has_value(); });
      if (stopping_) {
        // A job accepted but not started still gets its answer. The lock is released first, since
        // the callback may call submit, which takes the same mutex.
        std::optional<std::pair<std::string, Done>> left = std::move(job_);
        lock.unlock();
        if (left) left->second(vezadivo::fail("the updater is closing"));
        return;
      }
      // The job is moved out so that the operation runs without the lock, and submit can refuse
      // other calls at once meanwhile.
      job = std::move(*job_);
      job_.reset();
    }
    vezadivo::Result<std::string> result;
    if (job.first == "check") {
      auto found = updater_.check();
      result = found ? vezadivo::Result<std::string>(update_info_json(*found))
                     : vezadivo::Result<std::string>(vezadivo::fail(std::move(found.error())));
    } else {
      auto installed = updater_.download_and_install();
      result = installed ? vezadivo::Result<std::string>("null")
                         : vezadivo::Result<std::string>(vezadivo::fail(std::move(installed.error())));
    }
    {
      // Free before the answer, so a caller reacting to it may start the next operation.
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    job.second(std::move(result));
  }
}

}  // namespace orvalstream::platform
