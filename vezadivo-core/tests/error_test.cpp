/*
 * Checks how an error gathers layers of context and how those layers are rendered, on one line or
 * as a report. It also covers typed payloads and the context helper for results.
 */
#include <gtest/gtest.h>

#include "vezadivo_core/error.hpp"

namespace vezadivo {
namespace {

// The code shows that the payload's value survives wrapping, not just its type.
struct Marker {
  int code = 0;
};

TEST(Error, chain_and_report_forms_list_every_layer) {
  // Each context call wraps what is there, so the last one added becomes message() and the first
  // text stays the root.
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.root_message(), "root cause");
  EXPECT_EQ(e.chain_text(), "outer: middle: root cause");
  EXPECT_EQ(e.report_text(), "outer\n\nCaused by:\n    middle\n    root cause");
}

TEST(Error, a_lone_message_has_no_cause_section) {
  Error e("alone");
  EXPECT_EQ(e.chain_text(), "alone");
  EXPECT_EQ(e.report_text(), "alone");
}

TEST(Error, payload_survives_context_and_is_recognised_by_type) {
  Error e = Error::with_payload("cancelled", Marker{7}).context("outer");
  ASSERT_TRUE(e.is<Marker>());
  EXPECT_EQ(e.payload<Marker>()->code, 7);
  EXPECT_FALSE(e.is<int>());
  EXPECT_FALSE(Error("plain").is<Marker>());
}

TEST(Error, context_on_result_wraps_only_failures) {
  Result<int> ok = 5;
  // A success passes through with its value and the context text is dropped.
  EXPECT_EQ(*context(std::move(ok), "never shown"), 5);
  Result<int> bad = fail("disk full");
  auto wrapped = context(std::move(bad), "error writing chunk");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain_text(), "error writing chunk: disk full");
  EXPECT_EQ(Error::bug("impossible").message(), "bug: impossible");
}

}  // namespace
}  // namespace vezadivo
