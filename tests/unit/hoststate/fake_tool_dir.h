// A temporary directory of small shell scripts that stands in for the host's
// tools: it is the whole PATH while it lives, each script prints canned output
// chosen by its first argument and logs every argument list it was run with.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.h"

namespace tolv {

struct FakeReply {
  std::string firstArg;  // the reply is given when the tool's first argument is this
  std::string output;
  int exitStatus = 0;
};

class FakeToolDir {
 public:
  FakeToolDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolv-fake-tools-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", dir_.c_str(), 1);
  }

  ~FakeToolDir() {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  FakeToolDir(const FakeToolDir&) = delete;
  FakeToolDir& operator=(const FakeToolDir&) = delete;

  // A tool that answers each listed first argument with its reply and any
  // other call with exit status 99.
  void addTool(const std::string& name, const std::vector<FakeReply>& replies) {
    std::string script = "#!/bin/sh\n";
    script += "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + logPath(name) + "'\n";
    script += "echo >> '" + logPath(name) + "'\n";
    script += "case \"$1\" in\n";
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const std::string outputPath = dir_ + "/" + name + ".out" + std::to_string(i);
      std::ofstream(outputPath, std::ios::binary) << replies[i].output;
      script += "  '" + replies[i].firstArg + "') /bin/cat '" + outputPath + "'; exit " +
                std::to_string(replies[i].exitStatus) + ";;\n";
    }
    script += "esac\nexit 99\n";
    const std::string toolPath = dir_ + "/" + name;
    std::ofstream(toolPath, std::ios::binary) << script;
    ::chmod(toolPath.c_str(), 0755);
  }

  // Every argument list the tool was run with, in order, each as "[a][b]...".
  std::vector<std::string> calls(const std::string& name) const {
    std::ifstream in(logPath(name), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (std::string_view line : splitLines(log)) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

 private:
  std::string logPath(const std::string& name) const { return dir_ + "/" + name + ".log"; }

  std::string dir_;
  std::optional<std::string> savedPath_;
};

}  // namespace tolv
