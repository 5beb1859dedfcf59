// The application context's values, the semantic-version reader and the context thread.
#include "platform/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orvalstream::platform {
namespace {

// Checks the application context built directly and through the thread helper, decodes the default
// icon down to its pixels, and runs the version reader over a table of texts. The tests share no
// state: each one obtains the context or icon it looks at. Expected values are literals, so a
// change to the configured version, window or permissions has to be repeated here. Both context
// builds pass a null asset table.
TEST(ApplicationContext, holds_the_configured_identity_window_and_services) {
  auto context = build_generated_context(nullptr);
  // Ends the test on failure, because the lines below dereference the result; the message is only
  // evaluated in that case.
  ASSERT_TRUE(context) << context.error().message();

  EXPECT_EQ(context->package.product_name, "orvalstream");
  // The version is held twice, as parsed numbers here and as text in the config below, and both
  // must agree.
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 8, 0, "", ""}));
  EXPECT_EQ(context->config.product_name, "orvalstream");
  EXPECT_EQ(context->config.version, "0.8.0");
  EXPECT_EQ(context->config.identifier, "com.orvalstream.app");

  ASSERT_EQ(context->config.windows.size(), 1u);
  const WindowSettings& w = context->config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.title, "Orvalstream");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 650);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible && w.focused && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.file_drop);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.always_on_top || w.skip_taskbar);

  const ServiceSettings& s = context->config.services;
  EXPECT_EQ(s.link_scheme.desktop_schemes, std::vector<std::string>{"magnet"});
  ASSERT_EQ(s.updater.endpoints.size(), 1u);
  EXPECT_TRUE(s.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.updater.endpoints[0].ends_with("/updates/torrent/latest.json"));
  EXPECT_EQ(s.updater.public_key.size(), 152u);

  EXPECT_EQ(context->default_window_icon.width, 32);
  EXPECT_EQ(context->default_window_icon.height, 32);
  EXPECT_FALSE(context->permissions.owns_permissions("orvalstream"));
  EXPECT_EQ(context->grant.allowed().size(), 111u);
}

// The icon must be a 32 by 32 RGBA picture without transparent pixels: the tray has no background to blend.
TEST(ApplicationContext, default_icon_is_an_opaque_32_pixel_rgba_png) {
  const auto png = default_window_icon_png();
  // Unsigned, because a plain char may be signed and bytes from 0x80 up would then spoil the
  // shifts and the comparison with 255.
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  // 33 is the 8-byte signature plus the 25-byte header chunk, so the fixed offsets read below, up
  // to 25, are in range.
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8), 0);
  // PNG numbers are big-endian: 00 00 00 20 reads as 32. The caller keeps at + 3 within the
  // picture.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  // The header's data starts at 16, after the signature (8), the chunk length (4) and the chunk
  // type (4).
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(bytes[24], 8);  // bit depth
  EXPECT_EQ(bytes[25], 6);  // RGBA

  std::vector<unsigned char> compressed;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length = be32(at);
    // The pixel stream may be split over several IDAT chunks, so their payloads are joined before
    // inflating.
    if (std::memcmp(bytes + at + 4, "IDAT", 4) == 0)
      compressed.insert(compressed.end(), bytes + at + 8, bytes + at + 8 + length);
    // 12 covers length, type and checksum: the header chunk at 8 with 13 data bytes leads to 33.
    at += 12 + length;
  }
  // One filter byte and 128 pixel bytes per row, 4128 in all. A larger picture fails in
  // uncompress, a smaller one in the size check after it.
  std::vector<unsigned char> raw(32 * (1 + 32 * 4));
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()), Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  for (std::size_t row = 0; row < 32; ++row) {
    const unsigned char* line = raw.data() + row * (1 + 32 * 4);
    // With any other filter the bytes would be differences from neighbours, and 255 would not mean
    // opaque.
    ASSERT_EQ(line[0], 0) << "rows are stored unfiltered";
    for (std::size_t x = 0; x < 32; ++x) ASSERT_EQ(line[1 + x * 4 + 3], 255) << "row " << row << " column " << x;
  }
}

TEST(SemanticVersion, reads_valid_versions_and_refuses_the_rest) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  const Case cases[] = {
      {"0.8.0", SemanticVersion{0, 8, 0, "", ""}},
      {"1.22.333-rc.1+build-7", SemanticVersion{1, 22, 333, "rc.1", "build-7"}},
      {"2.0.0+sha.5114f85", SemanticVersion{2, 0, 0, "", "sha.5114f85"}},
      {"", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"-1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semantic_version(c.text);
    // After this check a parsed value implies an expected one, so both can be dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

// The system's default stack is often 8 MiB as well, so a second size shows that the helper sets it.
TEST(ContextThread, runs_the_body_on_a_named_thread_with_the_stack_size_asked_for) {
  EXPECT_EQ(kContextThreadStack, 8u * 1024 * 1024);
  for (std::size_t asked : {kContextThreadStack, 2 * kContextThreadStack}) {
    SCOPED_TRACE(asked);
    // The body writes these locals by reference, so the helper must have finished it before
    // returning.
    std::size_t stack = 0;
    char name[16] = {};
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto ran = run_on_thread_with_stack(asked, "context-create", [&] {
      pthread_attr_t attr;
      // A failed assertion leaves only the lambda; stack then stays 0 and the comparison after the
      // call fails.
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      pthread_getname_np(pthread_self(), name, sizeof name);
      other_thread = !pthread_equal(caller, pthread_self());
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(stack, asked);
    EXPECT_STREQ(name, "context-create");
    EXPECT_TRUE(other_thread);
  }
}

TEST(ContextThread, builds_the_context_and_hands_it_back) {
  auto context = build_context_on_thread(nullptr);
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ(context->config.identifier, "com.orvalstream.app");
}

}  // namespace
}  // namespace orvalstream::platform
