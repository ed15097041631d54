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

// The directories a program name is looked up in, as posix_spawnp takes
// them: the agent's PATH, or /bin:/usr/bin when it has none.
const char* programSearchPath();

// Starts the program as posix_spawnp would, set up for a tool: stdin from
// /dev/null; stdout on outFd, stderr there too or on /dev/null; no other
// descriptor; SIGPIPE and every caught signal back to the default action, no
// signal blocked; a process group of its own. programSearchPath() is searched
// as posix_spawnp searches it: an empty entry means the current directory, a
// file found but not executable is remembered as EACCES while the search goes
// on.
// Returns 0 and sets pid, or the errno of the failure; a child that could not
// exec has been reaped when this returns.
int spawnChild(const ChildSetup& setup, pid_t& pid);

}  // namespace tolv
