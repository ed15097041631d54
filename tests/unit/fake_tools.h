// Stand-ins for outside tools: a temporary directory of small shell scripts
// that becomes the whole PATH, each script logging its argument list, so a
// test sees exactly how the agent called lsblk, df or smartctl.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace tolv {

class FakeTools {
 public:
  FakeTools() {
    setEnv("PATH", dir_.path());  // scripts call outside programs by absolute path only
  }

  ~FakeTools() {
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Sets an environment variable until this object goes away.
  void setEnv(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // An executable script `name` that logs "name [arg1] [arg2]..." and then runs body.
  void add(const std::string& name, const std::string& body) {
    const std::string script = "#!/bin/sh\n{ printf '%s' '" + name + "'; printf ' [%s]' \"$@\"; printf '\\n'; } >> '" +
                               logPath() + "'\n" + body;
    writeFile(name, script);
    ::chmod(path(name).c_str(), 0755);
  }

  void writeFile(const std::string& name, const std::string& content) const { dir_.write(name, content); }

  std::string path(const std::string& name) const { return dir_.path(name); }

  // Every call logged so far, one entry per run.
  std::vector<std::string> calls() const {
    std::ifstream in(logPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void clearLog() const { writeFile("calls.log", ""); }

 private:
  std::string logPath() const { return path("calls.log"); }

  ScratchDir dir_{"tolv-fake-tools"};
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace tolv
