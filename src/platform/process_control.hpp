// Ending and restarting the program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vezadivo_core/error.hpp"

namespace orvalstream::platform {

// Keeps the program's argument list from main() for a later restart, and the program's path as
// /proc/self/exe names it now: once an update has replaced the file, that link names the old one.
void remember_process_arguments(int argc, char** argv);

// The path remembered at start; empty when it could not be read.
[[nodiscard]] std::string remembered_program_path();

// Runs before the process ends or replaces itself: releases what the next instance needs (the
// single-instance socket). Registered hooks run once, last registered first.
void add_before_exit_hook(std::function<void()> hook);

// Runs the hooks, then ends the process with `code` without unwinding (engine threads may still run).
[[noreturn]] void exit_process(int code);

// Runs the hooks, then replaces the process with a new start of the program at the remembered path
// (the updated one after an install), with the same arguments.
// Returns only on failure, with the reason.
[[nodiscard]] vezadivo::Error restart_process();

}  // namespace orvalstream::platform
