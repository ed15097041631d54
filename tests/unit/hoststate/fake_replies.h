// Fake tools that answer by their first argument, so one fake systemctl or
// last serves both of the agent's calls (built on the shared FakeTools).
#pragma once

#include <string>
#include <vector>

#include "fake_tools.h"

namespace tolv {

struct FakeReply {
  std::string firstArg;  // the reply is given when the tool's first argument is this
  std::string output;
  int exitStatus = 0;
  bool hangs = false;  // sleeps far beyond any time bound instead of answering
};

// Any other first argument ends the tool with exit status 99.
inline void addReplyingTool(FakeTools& tools, const std::string& name, const std::vector<FakeReply>& replies) {
  std::string body = "case \"$1\" in\n";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string outputFile = name + ".out" + std::to_string(i);
    tools.writeFile(outputFile, replies[i].output);
    body += "  '" + replies[i].firstArg + "') ";
    body += replies[i].hangs ? "exec /bin/sleep 600;;\n"
                             : "/bin/cat '" + tools.path(outputFile) + "'; exit " +
                                   std::to_string(replies[i].exitStatus) + ";;\n";
  }
  body += "esac\nexit 99\n";
  tools.add(name, body);
}

}  // namespace tolv
