// Starting the process of an outside program, for runTool.
#pragma once

#include <sys/types.h>

namespace tolv {

struct ChildSetup {
  const char* program = nullptr;  // looked up on PATH unless it holds a '/'
  char* const* argv = nullptr;    // null-terminated
  char* const* envp = nullptr;    // null-terminated
  int outFd = -1;                 // becomes stdout, and stderr when mergeStderr
  bool mergeStderr = false;
};

// Starts the program as posix_spawnp would, set up for a tool: stdin from
// /dev/null; stdout on outFd, stderr there too or on /dev/null; no other
// descriptor; SIGPIPE and every caught signal back to the default action, no
// signal blocked; a process group of its own. PATH is searched as
// posix_spawnp searches it: the agent's own PATH (or /bin:/usr/bin when it is
// unset), an empty entry meaning the current directory, a file found but not
// executable remembered as EACCES while the search goes on.
// Returns 0 and sets pid, or the errno of the failure; a child that could not
// exec has been reaped when this returns.
int spawnChild(const ChildSetup& setup, pid_t& pid);

}  // namespace tolv
