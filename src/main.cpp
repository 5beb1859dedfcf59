// The desktop program: one instance per user, its window and tray, and the engine behind them.
#include "shell/startup.hpp"

int main(int argc, char** argv) { return orvalstream::shell::shell_entry(argc, argv); }
