// Whole-file reading and the percentage helper shared by the collectors.
#pragma once

#include <cstdint>
#include <string>

namespace tolv {

// The file's content; "" when it cannot be opened, what was read so far when
// a read fails part-way. Never fails.
std::string readFile(const std::string& path);

// used / total * 100 when total > 0, else 0.
double percent(double used, double total);

}  // namespace tolv
