// Runs outside programs for the collectors and the post-issue script. Three
// loops spawn at once, so every descriptor is close-on-exec; a time-bounded
// run never blocks on a child that the kernel will not let die.
#include "util/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>
#include <thread>

#include "util/numbers.h"

extern char** environ;

namespace tolv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a killed child gets to die before it is left to a later reap.
constexpr milliseconds killGrace{1000};

// Closes its descriptor when the scope ends, so no return path leaks it.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int descriptor) : fd(descriptor) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { closeNow(); }
  void closeNow() {
    if (fd >= 0) ::close(fd);  // never retried: on Linux the fd is gone even on EINTR
    fd = -1;
  }
};

// Children that timed out and survived SIGKILL, shared by all threads.
std::mutex lingeringMutex;
std::vector<LingeringChild> lingeringChildren;

bool reapIfEnded(pid_t pid) {
  const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
  return reaped == pid || (reaped < 0 && errno == ECHILD);
}

// posix_spawn hands envp over as is and glibc's getenv takes the first match,
// so a later entry for a name only wins if the earlier ones are dropped.
// Entries keep the position of their last occurrence.
std::vector<std::string> lastEntryPerName(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the child with stdout (and stderr when merged) on outFd. Returns 0
// and the pid, or the errno of the failure; glibc reaps a child whose exec
// failed, so a failure leaves no zombie.
int spawnChild(const std::string& program, std::vector<std::string>& argv,
               std::vector<std::string>* environment, int outFd, bool mergeStderr, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  posix_spawnattr_t attributes;
  err = posix_spawnattr_init(&attributes);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }

  // The descriptors for /dev/null are opened in the child, so the agent holds
  // none of them; the pipe ends reach the child only through dup2.
  err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (err == 0) {
    err = mergeStderr ? posix_spawn_file_actions_adddup2(&actions, outFd, 2)
                      : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  // The agent ignores SIGPIPE, and an ignored signal survives exec: a child
  // writing into a closed pipe would spin on EPIPE instead of ending.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &mask);
  // Its own process group, so a time bound kills whatever the child started.
  if (err == 0) err = posix_spawnattr_setpgroup(&attributes, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(&attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }

  if (err == 0) {
    std::vector<char*> argPointers = nullTerminated(argv);
    std::vector<char*> envPointers;
    if (environment) envPointers = nullTerminated(*environment);
    err = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argPointers.data(),
                       environment ? envPointers.data() : environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

Error spawnError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error{"exec: \"" + program + "\": executable file not found in $PATH"};
  }
  return Error{"exec: \"" + program + "\": " + std::strerror(err)};
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads fd to its end into output. False when the deadline passed first,
// which also covers a grandchild that keeps the pipe open.
bool readOutput(int fd, std::optional<Clock::time_point> deadline, std::string& output) {
  char buffer[65536];
  for (;;) {
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      pollfd watched{fd, POLLIN, 0};
      const int ready = ::poll(&watched, 1, millisecondsUntil(*deadline));
      if (ready < 0 && errno != EINTR) return true;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return true;  // end of output; a read error ends it too
    }
  }
}

// The child's wait status; nothing when the deadline passed first (a child
// that closed its output but keeps running).
std::expected<std::optional<int>, Error> waitForChild(pid_t pid,
                                                      std::optional<Clock::time_point> deadline) {
  auto pause = milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::unexpected(Error{std::string("wait: ") + std::strerror(errno)});
    if (reaped == 0) {
      if (Clock::now() >= *deadline) return std::optional<int>();
      // A pidfd turns readable when the child exits, so the wait costs one
      // poll instead of a string of timer wake-ups; kernels before 5.3 lack
      // it and get short growing sleeps instead.
      if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
        pollfd watched{pidfd, POLLIN, 0};
        ::poll(&watched, 1, millisecondsUntil(*deadline));
        ::close(pidfd);
        continue;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
      pause = std::min(pause * 2, milliseconds(50));
    }
  }
}

std::string secondsText(milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (const auto rest = limit.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(rest + 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Kills the child's group and gives it a short grace to die; one that does
// not is left in the lingering list, to be reaped by a later run.
Error abandonChild(pid_t pid, const std::string& program, const RunOptions& options) {
  ::kill(-pid, SIGKILL);
  const auto graceEnd = Clock::now() + killGrace;
  bool reaped = reapIfEnded(pid);
  while (!reaped && Clock::now() < graceEnd) {
    std::this_thread::sleep_for(milliseconds(10));
    reaped = reapIfEnded(pid);
  }
  if (!reaped) {
    std::lock_guard lock(lingeringMutex);
    lingeringChildren.push_back(LingeringChild{pid, options.exclusiveKey});
  }
  return Error{program + ": timed out after " + secondsText(*options.timeLimit)};
}

std::string signalName(int signal) {
  std::string name = ::strsignal(signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  return Error{"signal: " + signalName(WTERMSIG(status))};
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<Error> admitRun(std::vector<LingeringChild>& lingering, std::string_view program,
                              std::string_view exclusiveKey,
                              const std::function<bool(pid_t)>& hasEnded) {
  std::erase_if(lingering, [&](const LingeringChild& child) { return hasEnded(child.pid); });
  if (exclusiveKey.empty()) return std::nullopt;
  for (const auto& child : lingering) {
    if (child.exclusiveKey == exclusiveKey) {
      return Error{std::string(program) + ": still running from an earlier run"};
    }
  }
  return std::nullopt;
}

RunResult runTool(std::string_view program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  const std::string name(program);
  {
    std::lock_guard lock(lingeringMutex);
    if (auto refused = admitRun(lingeringChildren, name, options.exclusiveKey, reapIfEnded)) {
      return RunResult{"", refused};
    }
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeLimit) deadline = Clock::now() + *options.timeLimit;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return RunResult{"", Error{std::string("pipe: ") + std::strerror(errno)}};
  FdGuard readEnd{ends[0]};
  FdGuard writeEnd{ends[1]};

  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment;
  if (options.environment) environment = lastEntryPerName(*options.environment);

  pid_t pid = 0;
  const int err = spawnChild(name, argv, options.environment ? &environment : nullptr, writeEnd.fd,
                             options.mergeStderr, pid);
  writeEnd.closeNow();  // else the read below never sees the end
  if (err != 0) return RunResult{"", spawnError(name, err)};

  RunResult result;
  const bool complete = readOutput(readEnd.fd, deadline, result.output);
  readEnd.closeNow();
  if (!complete) {
    result.error = abandonChild(pid, name, options);
    return result;
  }
  const auto waited = waitForChild(pid, deadline);
  if (!waited) {
    result.error = waited.error();
  } else if (!*waited) {
    result.error = abandonChild(pid, name, options);
  } else {
    result.error = statusError(**waited);
  }
  return result;
}

std::optional<std::string> lookPath(std::string_view program) {
  if (program.empty()) return std::nullopt;
  const std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::chrono::milliseconds toolTimeLimit() {
  if (const char* text = std::getenv("TOLV_TOOL_TIME_LIMIT_MS")) {
    const std::optional<std::uint64_t> value = parseUnsignedDecimal(text);
    if (value && *value > 0 && *value <= INT64_MAX) return milliseconds(static_cast<std::int64_t>(*value));
  }
  return std::chrono::seconds(30);
}

std::optional<std::string> boundedToolOutput(std::string_view program,
                                             const std::vector<std::string>& args) {
  RunOptions options;
  options.timeLimit = toolTimeLimit();
  RunResult run = runTool(program, args, options);
  if (run.error) return std::nullopt;
  return std::move(run.output);
}

}  // namespace tolv
