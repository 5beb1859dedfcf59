#include "platform/process_control.hpp"

#include <cstdlib>

namespace orvalstream::platform {

void remember_process_arguments(int, char**) {}
void add_before_exit_hook(std::function<void()>) {}
void exit_process(int code) { std::_Exit(code); }
vezadivo::Error restart_process() { return vezadivo::Error("restart not built yet"); }

}  // namespace orvalstream::platform
