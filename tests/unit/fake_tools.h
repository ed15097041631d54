// Stand-ins for outside tools: a temporary directory of small shell scripts
// that becomes the whole PATH, each script logging its argument list, so a
// test sees exactly how the agent called lsblk, df or smartctl.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "scratch_dir.h"
#include "util/environment.h"

namespace tolv {

// The agent's own bound for a tool run; a test of a hanging tool passes a
// short one instead.
inline const std::chrono::milliseconds kToolLimit = TimeLimits{}.tool;

class FakeTools {
 public:
  // The scripts call outside programs by absolute path only.
  FakeTools() { env_.set("PATH", dir_.path()); }

  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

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
  ScopedEnv env_;  // after dir_: PATH is put back before the directory goes
};

}  // namespace tolv
