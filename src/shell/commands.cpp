#include "shell/commands.hpp"
