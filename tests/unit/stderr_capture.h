// Standard error, where the log goes, redirected into a temporary file for
// the life of one object, so a test can read the lines the code logged.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/files.h"

namespace tolv {

// Collects what is written to standard error, where the log goes.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // The one log line written meanwhile, without its "YYYY/MM/DD HH:MM:SS "
  // prefix; "" when nothing was logged.
  std::string message() {
    restore();
    const std::string text = readFile("/proc/self/fd/" + std::to_string(::fileno(file_)));
    return text.size() > 20 ? text.substr(20) : text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace tolv
