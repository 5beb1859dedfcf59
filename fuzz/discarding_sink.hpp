// Logging switched on for a fuzz target, so that the texts of trace and debug events are built too,
// and thrown away.
#pragma once

#include <memory>

#include "vezadivo_core/log.hpp"

namespace vezadivo::fuzz {

class DiscardingSink : public core::LogSink {
 public:
  void on_event(const core::Event&) override {}
};

// Call once per input; the sink is installed on the first call.
inline void log_everything() {
  static const bool installed = [] {
    core::set_log_sink(std::make_shared<DiscardingSink>(), core::Level::Trace);
    return true;
  }();
  (void)installed;
}

}  // namespace vezadivo::fuzz
