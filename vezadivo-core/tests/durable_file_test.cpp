// Durable file replace: the target ends with exactly the new bytes, or keeps its old ones and the
// failing step is named.
#include "vezadivo_core/durable_file.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vezadivo::core {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own, so temporaries left by one test cannot be met by
// another.
class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vezadivo-durable-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next step looks at it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // The span borrows the string's storage. A string made from a literal lives to the end of the
  // full expression, which covers the call the span is passed to but not keeping it longer.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  fs::path dir_;
};

TEST_F(DurableFile, replaces_the_whole_content_over_an_old_file_and_a_stale_longer_temporary) {
  const auto target = dir_ / "state.json";
  EXPECT_EQ(durable_temp_path(target), dir_ / "state.json.tmp");
  const std::string first = "first content, the longer one";
  ASSERT_TRUE(replace_file_durably(target, bytes(first)));
  EXPECT_EQ(read(target), first);

  // The leftover has 100 bytes and "second" has 6, so reusing it without truncation would carry 94
  // x's into the target.
  write(durable_temp_path(target), std::string(100, 'x'));  // left by a crash mid-write
  ASSERT_TRUE(replace_file_durably(target, bytes("second")));
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(fs::exists(durable_temp_path(target)));

  // An empty span is valid content and gives a file of zero bytes.
  ASSERT_TRUE(replace_file_durably(target, {}));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(DurableFile, a_failing_step_is_named_and_the_target_keeps_its_old_content) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& target);
    DurableStep step;
    // An empty string here or in temporary_after switches that check off, as when the target is a
    // folder and cannot be read.
    std::string target_after;     // the target's content, when it is a file
    std::string temporary_after;  // the temporary file's, when one is left
  };
  const Case cases[] = {
      {"the temporary name is taken by a folder",
       [](const fs::path& target) {
         write(target, "old");
         // A folder under the temporary name makes the open fail, before the target is touched.
         fs::create_directory(durable_temp_path(target));
       },
       DurableStep::OpenTemp, "old", ""},
      {"the target is a folder with entries",
       [](const fs::path& target) {
         // A file cannot be renamed over a folder. By then the bytes are written, so the temporary
         // is left holding "new".
         fs::create_directories(target / "inside");
       },
       DurableStep::Rename, "", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir_ / c.name;
    c.arrange(target);
    auto result = replace_file_durably(target, bytes("new"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, c.step);
    EXPECT_NE(result.error().cause.root_message().find("(os error "), std::string::npos);
    if (!c.target_after.empty()) {
      EXPECT_EQ(read(target), c.target_after);
    }
    if (!c.temporary_after.empty()) {
      EXPECT_EQ(read(durable_temp_path(target)), c.temporary_after);
    }
  }
}

TEST_F(DurableFile, steps_can_be_taken_one_by_one_and_an_abandoned_replace_leaves_the_target_alone) {
  const auto target = dir_ / "db";
  write(target, "old");
  {
    // The inner scope destroys the replace object before the target is read again.
    auto replace = DurableReplace::open(target);
    ASSERT_TRUE(replace);
    ASSERT_TRUE(replace->write(bytes("ab")));
    ASSERT_TRUE(replace->write(bytes("cd")));
    // Dropped without a commit, as when serializing fails half way.
  }
  EXPECT_EQ(read(target), "old");
  auto replace = DurableReplace::open(target);
  ASSERT_TRUE(replace);
  EXPECT_EQ(read(replace->temp_path()), "") << "created or truncated";
  ASSERT_TRUE(replace->write(bytes("ab")));
  ASSERT_TRUE(replace->write(bytes("cd")));
  // Committing takes an rvalue: it uses the object up, so all writes come before it.
  ASSERT_TRUE(std::move(*replace).commit());
  EXPECT_EQ(read(target), "abcd");
}

}  // namespace
}  // namespace vezadivo::core
