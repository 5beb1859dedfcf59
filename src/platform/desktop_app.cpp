#include "platform/desktop_app.hpp"
