/*
 * Checks what reaches a log sink and what is skipped when no sink wants it. The tests install a
 * CapturedLogs, log through the span and event macros, then compare the recorded events and the
 * number of fields turned into text. The second test needs its sink in place before the span is
 * built, because the span's own field is part of that count.
 */
#include <gtest/gtest.h>

#include "task_test_support.hpp"
#include "vezadivo_core/log.hpp"

#include <optional>

namespace vezadivo::core {
namespace {

using testing::CapturedLogs;
using testing::Counted;

TEST(Log, an_event_carries_its_fields_and_the_whole_span_chain) {
  CapturedLogs logs;
  const Span torrent = VEZADIVO_SPAN(Level::Error, "vezadivo::torrent_state", "torrent", Span(), field("id", 3));
  const Span peer =
      VEZADIVO_SPAN(Level::Error, "vezadivo::torrent_state::live", "manage_peer", torrent, field("peer", "1.2.3.4:5"));
  VEZADIVO_EVENT(peer, Level::Info, "vezadivo::torrent_state::live", "connected", field("pieces", 12));
  VEZADIVO_EVENT(Span(), Level::Warn, "vezadivo::session", "outside");

  const auto events = logs.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "vezadivo::torrent_state::live");
  EXPECT_EQ(events[0].message, "connected");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "pieces");
  EXPECT_EQ(events[0].fields[0].value, "12");
  // Span names run from the innermost outwards, so the event's own span comes first and its parent
  // last.
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"manage_peer", "torrent"}));
  ASSERT_NE(peer.data(), nullptr);
  EXPECT_EQ(peer.data()->parent->fields[0].value, "3");
  EXPECT_TRUE(events[1].spans.empty());
}

TEST(Log, disabled_events_and_spans_build_nothing) {
  struct Case {
    const char* name;
    std::optional<Level> sink_level;  // none: no sink installed
    std::size_t recorded;
    int formatted;  // fields turned into text: the span's, then the DEBUG event's
  };
  // INFO shows the split: the ERROR span passes and formats one field, the DEBUG event does not,
  // giving 1 formatted and 0 recorded.
  const Case cases[] = {
      {"no sink", std::nullopt, 0, 0},
      {"sink at ERROR", Level::Error, 0, 1},
      {"sink at INFO", Level::Info, 0, 1},
      {"sink at DEBUG", Level::Debug, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedLogs> logs;
    if (c.sink_level) logs.emplace(*c.sink_level);
    Counted::formatted = 0;
    int messages_built = 0;
    const Span span = VEZADIVO_SPAN(Level::Error, "test", "task", Span(), field("f", Counted{}));
    // The comma expression counts how often the message is evaluated, so a disabled event must
    // leave its message argument untouched.
    VEZADIVO_EVENT(span, Level::Debug, "test", (++messages_built, "event"), field("f", Counted{}));
    EXPECT_EQ(Counted::formatted.load(), c.formatted);
    EXPECT_EQ(messages_built, static_cast<int>(c.recorded));
    EXPECT_EQ(logs ? logs->sink().events().size() : 0u, c.recorded);
  }
}

}  // namespace
}  // namespace vezadivo::core
