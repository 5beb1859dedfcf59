/*
 * Checks that a project's data, cache and configuration folders follow from environment variables,
 * and that no result is given when a base is missing. Tests feed project_config_dir a lookup built
 * from a map by env_of, so their outcome does not depend on the machine. The last test leaves the
 * lookup out and runs against the environment of the test process.
 */
#include <gtest/gtest.h>

#include <map>

#include "vezadivo_core/config_dir.hpp"

namespace vezadivo::core {
namespace {

// The closure owns the map, so the lookup stays usable after the argument is gone. An absent name
// gives nullopt, but a name set to "" gives an empty string, which lets a case tell an unset
// variable from an empty one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProjectConfigDir, follows_the_xdg_variables_with_home_fallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* data;
    const char* cache;
    const char* config;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}},
       "/home/u/.local/share/com.tovik.session",
       "/home/u/.cache/com.tovik.session",
       "/home/u/.config/com.tovik.session"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/k"}},
       "/d/com.tovik.session",
       "/c/com.tovik.session",
       "/k/com.tovik.session"},
      // Relative and empty values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_CACHE_HOME", ""}},
       "/home/u/.local/share/com.tovik.session",
       "/home/u/.cache/com.tovik.session",
       "/home/u/.config/com.tovik.session"},
      // Without a home, absolute XDG values still suffice.
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/k"}},
       "/d/com.tovik.session",
       "/c/com.tovik.session",
       "/k/com.tovik.session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto d = project_config_dir("session", env_of(c.env));
    ASSERT_TRUE(d) << d.error().chain_text();
    EXPECT_EQ(d->data_dir, c.data);
    EXPECT_EQ(d->data_local_dir, c.data);
    EXPECT_EQ(d->cache_dir, c.cache);
    EXPECT_EQ(d->config_dir, c.config);
    EXPECT_EQ(d->config_local_dir, c.config);
    EXPECT_EQ(d->preference_dir, c.config);
    EXPECT_EQ(d->project_path, "com.tovik.session");
  }
}

TEST(ProjectConfigDir, the_dht_state_file_lives_in_the_cache_directory) {
  auto d = project_config_dir("dht", env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cache_dir / "dht.json", "/home/u/.cache/com.tovik.dht/dht.json");
}

TEST(ProjectConfigDir, fails_when_no_home_can_be_found) {
  // One missing base fails the whole call: the third environment has usable data and cache
  // folders, yet gets no partial result.
  const std::map<std::string, std::string> envs[] = {
      {},
      {{"HOME", "relative"}},
      {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},  // no configuration base
  };
  for (const auto& env : envs) {
    auto d = project_config_dir("dht", env_of(env));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain_text(), "cannot determine project directory for com.tovik.dht");
  }
}

TEST(ProjectConfigDir, the_real_environment_gives_absolute_folders) {
  auto d = project_config_dir("session");
  ASSERT_TRUE(d) << d.error().chain_text();
  // The base folder differs between machines, so just its being absolute and the last path
  // component are checked.
  EXPECT_TRUE(d->data_dir.is_absolute());
  EXPECT_EQ(d->data_dir.filename(), "com.tovik.session");
}

}  // namespace
}  // namespace vezadivo::core
