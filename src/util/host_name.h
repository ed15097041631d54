// The host name as the reports carry it. Never fails; safe from any thread.
#pragma once

#include <string>

namespace tolv {

// The operating system's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace tolv
