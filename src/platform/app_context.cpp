/*
 * Fills an ApplicationContext from constants compiled into the program and hands it over whole or
 * as an error. build_context_on_thread starts a thread with a chosen stack size, lets
 * build_generated_context fill the result there and returns it after the join. The version
 * constant goes through parse_semantic_version on the way, so a malformed one fails the whole
 * build. The asset table only passes through: its shared pointer is moved from the caller into the
 * context.
 */
#include "platform/app_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace orvalstream::platform {
namespace {

constexpr std::string_view kProductName = "orvalstream";
constexpr std::string_view kVersion = "0.8.0";
constexpr std::string_view kIdentifier = "com.orvalstream.app";

// Reads one of the three numbers; `whole` serves only the error text. from_chars has to consume
// the entire part, so "1x" fails on the end pointer and a number beyond 64 bits on `ec`. A lone
// "0" passes, "01" does not.
vezadivo::Result<std::uint64_t> parse_version_number(std::string_view part, std::string_view whole) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    return vezadivo::fail(fmt::format("invalid semantic version \"{}\"", whole));
  }
  return value;
}

// An empty text or an empty piece fails: "rc.1" passes, "rc..1" and "rc." do not.
bool valid_identifiers(std::string_view dotted) {
  if (dotted.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    const auto piece = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return false;
    for (char c : piece) {
      // The cast is needed because std::isalnum is undefined for a negative char.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

WindowSettings main_window() {
  WindowSettings w;
  w.label = std::string(kMainWindow);
  w.start_page = "index.html";
  w.title = "Orvalstream";
  w.width = 1000;
  w.height = 650;
  w.decorations = false;  // the page draws its own title bar
  return w;
}

}  // namespace

vezadivo::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off before the hyphen is looked for, because it may hold hyphens itself:
  // "1.2.3+a-b" has the build metadata "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build_metadata))
      return vezadivo::fail(fmt::format("invalid semantic version \"{}\"", text));
  }
  if (const auto minus = core.find('-'); minus != std::string_view::npos) {
    v.pre_release = std::string(core.substr(minus + 1));
    core = core.substr(0, minus);
    if (!valid_identifiers(v.pre_release)) return vezadivo::fail(fmt::format("invalid semantic version \"{}\"", text));
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return vezadivo::fail(fmt::format("invalid semantic version \"{}\"", text));
    }
    auto number = parse_version_number(core.substr(0, dot), text);
    if (!number) return vezadivo::fail(std::move(number.error()));
    *fields[i] = *number;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

vezadivo::Result<ApplicationContext> build_generated_context(std::shared_ptr<const EmbeddedAssetTable> assets) {
  Configuration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window());
  config.services.link_scheme.desktop_schemes = {"magnet"};
  config.services.updater = UpdaterSettings{};

  auto version = parse_semantic_version(config.version);
  if (!version) return vezadivo::fail(std::move(version.error()));
  ApplicationContext context;
  context.package = PackageRecord{std::string(kProductName), std::move(*version), std::string(kProductName), "you",
                                  "A GTK and WebKitGTK desktop app"};
  // Moved only here, since config.version is still read above.
  context.config = std::move(config);
  context.default_window_icon = WindowIcon{default_window_icon_png(), 32, 32};
  context.assets = std::move(assets);
  return context;
}

vezadivo::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return vezadivo::fail(fmt::format("unable to create thread: {}", std::strerror(rc)));
  }
  // Lives in this stack frame; the join below keeps the frame in place until the thread has
  // finished with it.
  struct Start {
    const std::function<void()>* body;
    const char* name;
  } start{&body, name};
  pthread_t thread;
  // `rc` keeps the first failure, so the attributes are destroyed on every path before it is
  // reported.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          const auto* s = static_cast<const Start*>(arg);
          // Linux allows 15 characters for a thread name; "context-create" has 14.
          if (s->name != nullptr) pthread_setname_np(pthread_self(), s->name);
          (*s->body)();
          return nullptr;
        },
        &start);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return vezadivo::fail(
        fmt::format("unable to create thread with {}MiB stack: {}", stack_bytes / (1024 * 1024), std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  return {};
}

vezadivo::Result<ApplicationContext> build_context_on_thread(std::shared_ptr<const EmbeddedAssetTable> assets) {
  // Filled by the other thread and read only after the join, which makes a lock unnecessary. It
  // stays empty if the thread could not start, hence the check before it is dereferenced.
  std::optional<vezadivo::Result<ApplicationContext>> built;
  auto started = run_on_thread_with_stack(kContextThreadStack, "context-create",
                                          [&] { built.emplace(build_generated_context(std::move(assets))); });
  if (!started) return vezadivo::fail(std::move(started.error()));
  return std::move(*built);
}

}  // namespace orvalstream::platform
