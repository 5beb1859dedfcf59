// The twelve commands of the web page: the dispatcher, which answers each invocation exactly once,
// at once or from a task on the engine's runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell_state.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo::core {
class Runtime;
}

namespace orvalstream::shell {

// The answer: a JSON text, or the error text the page shows. Called once, from any thread.
using CommandReply = std::function<void(vezadivo::Result<std::string> json_or_error)>;

struct CommandEnvironment {
  // Where the commands that run as tasks run; outlives every command.
  vezadivo::core::Runtime* runtime = nullptr;
  // The published state, or null before it exists. Any thread.
  std::function<std::shared_ptr<ShellState>()> state;
  // Opens a local folder with the desktop's default handler (open_download_folder).
  std::function<vezadivo::Result<void>(std::string_view path)> open_path;
};

// True when `name` is one of the twelve (exact, case-sensitive): the command then owns `reply`.
// False for any other name, and `reply` is not called.
[[nodiscard]] bool dispatch_command(const CommandEnvironment& env, std::string_view name, std::string_view args_json,
                                    CommandReply reply);

}  // namespace orvalstream::shell
