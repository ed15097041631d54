// Runs outside programs for the collectors and the post-issue script. Three
// loops spawn at once, and libraries open descriptors the agent does not see,
// so the child closes everything above standard error itself. A run never
// blocks on a child that the kernel will not let die, nor on a background
// process that keeps the output open after the child has exited.
#include "util/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>
#include <thread>

#include "util/numbers.h"
#include "util/spawn_child.h"
#include "util/text.h"

extern char** environ;

namespace tolv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a killed child gets to die before it is left to a later reap.
constexpr milliseconds kKillGrace{1000};

// How long a run with open output lasts before its child's exit is watched
// through a pidfd.
constexpr milliseconds kPidfdAfter{20};

// Kernels before 5.3 have no pidfd: there the exit is looked for after naps
// of growing length, from the first to the longest.
constexpr std::chrono::microseconds kFirstNap{100};
constexpr milliseconds kLongestNap{50};

// The longest time bound a setting can give; Clock::now() plus it never
// overflows.
constexpr milliseconds kLongestTimeLimit = std::chrono::hours(24);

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

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The agent's environment with the overrides laid over it. exec hands envp
// over as is and glibc's getenv takes the first match, so an inherited
// entry for an overridden name is left out rather than followed by the new
// one. Of several overrides for one name the last wins, in its own place.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::set<std::string_view> overridden;
  for (const auto& entry : overrides) overridden.insert(nameOf(entry));
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden.contains(nameOf(*entry))) merged.emplace_back(*entry);
  }
  const std::size_t inherited = merged.size();
  std::set<std::string_view> seen;
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (seen.insert(nameOf(*it)).second) merged.push_back(*it);
  }
  std::reverse(merged.begin() + static_cast<std::ptrdiff_t>(inherited), merged.end());
  return merged;
}

// A list as exec takes it: pointers to the texts themselves (after first, when
// given), ending in nullptr. exec writes nothing through them; they are char*
// only for historical reasons.
std::vector<char*> nullTerminated(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 2);
  if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

Error spawnError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error{"exec: \"" + program + "\": executable file not found in $PATH"};
  }
  return Error{"exec: \"" + program + "\": " + std::strerror(err)};
}

// A text handed to exec ends at its first NUL byte: the child would run with
// a different argument from the one it was given.
bool holdsNul(std::string_view program, const std::vector<std::string>& args,
              const std::vector<std::string>& overrides) {
  const auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  return hasNul(program) || std::ranges::any_of(args, hasNul) || std::ranges::any_of(overrides, hasNul);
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

enum class Drain { Open, Ended, Overflow };

// Reads what the pipe holds into the result, within its output bound. Called
// only when poll found the pipe readable, so the first read does not block;
// it takes everything the pipe holds up to the buffer, which is the pipe's
// default capacity, so one read per wake-up empties it. Once every writer has
// closed (hungUp), no read can block, and the pipe is read to its end at once
// instead of after one more poll; a read that leaves room in the buffer has
// emptied the pipe, which then stays empty, so no further read is needed to
// learn that the output ended.
Drain drainOutput(int fd, bool hungUp, const RunOptions& options, RunResult& result) {
  char buffer[65536];
  const std::size_t limit = options.keptOutput.value_or(kMaxToolOutput);
  for (;;) {
    ssize_t n = 0;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return Drain::Ended;  // end of output; a read error ends it too
    const auto got = static_cast<std::size_t>(n);
    const std::size_t taken = std::min(got, limit - std::min(limit, result.output.size()));
    result.output.append(buffer, taken);
    if (taken < got) {
      if (!options.keptOutput) return Drain::Overflow;
      result.droppedBytes += got - taken;
    }
    if (!hungUp) return Drain::Open;
    if (got < sizeof buffer) return Drain::Ended;
  }
}

// Kills the child's group and gives it a short grace to die; one that does
// not is left in the lingering list, to be reaped by a later run.
void endChild(pid_t pid, const RunOptions& options) {
  ::kill(-pid, SIGKILL);
  const auto graceEnd = Clock::now() + kKillGrace;
  bool reaped = reapIfEnded(pid);
  while (!reaped && Clock::now() < graceEnd) {
    std::this_thread::sleep_for(milliseconds(10));
    reaped = reapIfEnded(pid);
  }
  if (!reaped) {
    std::lock_guard lock(lingeringMutex);
    lingeringChildren.push_back(LingeringChild{pid, options.exclusiveKey});
  }
}

std::string signalName(int signal) {
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = asciiLower(name[0]);
  return name;
}

std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  return Error{"signal: " + signalName(WTERMSIG(status))};
}

// The child's wait status when it has ended (it is then reaped), nullopt
// while it runs, or the error of a failed wait.
std::expected<std::optional<int>, Error> exitStatusIfEnded(pid_t pid) {
  int waited = 0;
  const pid_t reaped = ::waitpid(pid, &waited, WNOHANG);
  if (reaped == pid) return waited;
  if (reaped < 0 && errno != EINTR) return std::unexpected(Error{std::string("wait: ") + std::strerror(errno)});
  return std::nullopt;
}

// The wait status of a child whose output has just ended. Output mostly ends
// because the child is exiting, but the pipe closes a moment before the child
// can be reaped, and the wake-up often lands on the CPU where the child is
// still exiting. Giving that CPU back once nearly always lets the exit
// finish, which costs far less than watching it through a pidfd. Only once:
// on a saturated host a yield can wait a whole time slice.
std::expected<std::optional<int>, Error> exitStatusAfterOutputEnded(pid_t pid) {
  std::expected<std::optional<int>, Error> reaped = exitStatusIfEnded(pid);
  if (!reaped || *reaped) return reaped;
  ::sched_yield();
  return exitStatusIfEnded(pid);
}

// The time from now until a point, as ppoll takes it; nullopt waits without end.
std::optional<timespec> timeUntil(std::optional<Clock::time_point> point) {
  if (!point) return std::nullopt;
  const auto left = std::max(Clock::duration::zero(), *point - Clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

// Reads the child's output and learns of its exit. The pipe is read only
// when poll finds something in it. A tool's output mostly ends as it exits,
// and then it is reaped at once or after a yield. A pidfd, polled beside the
// pipe, is made only for a child still running after that or kPidfdAfter into
// the run: making one (a file and an inode) costs more than the rest of a
// short run. The output is read at most kOutputGrace past the moment the
// exit is seen, and nothing outlasts the time bound. Returns the run's
// error, if any.
std::optional<Error> superviseChild(pid_t pid, int outFd, const std::string& name,
                                    const RunOptions& options, RunResult& result) {
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeLimit) deadline = started + *options.timeLimit;
  FdGuard pidfd{-1};
  bool pidfdTried = false;
  Clock::duration nap = kFirstNap;

  bool outputOpen = true;
  bool outputReady = false;  // the child has just spawned: nothing to read yet
  bool outputHungUp = false;
  bool exitReady = false;
  bool timedOut = false;
  std::optional<int> status;
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    bool outputEndedNow = false;
    if (outputReady) {
      const Drain drained = drainOutput(outFd, outputHungUp, options, result);
      if (drained == Drain::Overflow) {
        if (!status) endChild(pid, options);
        result.output = std::string();
        return Error{name + ": output exceeded " + std::to_string(kMaxToolOutput >> 20) + " MiB"};
      }
      outputOpen = drained == Drain::Open;
      outputEndedNow = !outputOpen;
    }
    if (!status && (exitReady || timedOut || !outputOpen)) {
      std::expected<std::optional<int>, Error> reaped =
          outputEndedNow ? exitStatusAfterOutputEnded(pid) : exitStatusIfEnded(pid);
      if (!reaped) return reaped.error();
      status = *reaped;
      if (status) graceEnd = Clock::now() + kOutputGrace;
    }
    if (status && !outputOpen) break;

    std::optional<Clock::time_point> until = deadline;
    if (status) until = earliest(until, *graceEnd);
    const Clock::time_point now = Clock::now();
    if (until && now >= *until) {
      if (status) break;  // what the child started in the background keeps running
      endChild(pid, options);
      return Error{name + ": timed out after " + secondsText(*options.timeLimit)};
    }
    if (!status && !pidfdTried && (!outputOpen || now - started >= kPidfdAfter)) {
      pidfdTried = true;
      pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    std::optional<Clock::time_point> wake = until;
    if (!status && pidfd.fd < 0) {
      if (outputOpen && !pidfdTried) {
        wake = earliest(wake, started + kPidfdAfter);
      } else {
        wake = earliest(wake, now + nap);
        nap = std::min<Clock::duration>(nap * 2, kLongestNap);
      }
    }
    pollfd watched[2] = {{outputOpen ? outFd : -1, POLLIN, 0}, {status ? -1 : pidfd.fd, POLLIN, 0}};
    const std::optional<timespec> timeout = timeUntil(wake);
    const int ready = ::ppoll(watched, 2, timeout ? &*timeout : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      if (!status) endChild(pid, options);
      return Error{std::string("poll: ") + std::strerror(errno)};
    }
    outputReady = ready > 0 && watched[0].revents != 0;
    outputHungUp = ready > 0 && (watched[0].revents & POLLHUP) != 0;
    exitReady = ready > 0 && watched[1].revents != 0;
    timedOut = ready == 0;
  }
  return statusError(*status);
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
  if (holdsNul(program, args, options.environmentOverrides)) {
    return RunResult{"", Error{"exec: \"" + name + "\": invalid argument"}};
  }
  {
    std::lock_guard lock(lingeringMutex);
    if (auto refused = admitRun(lingeringChildren, name, options.exclusiveKey, reapIfEnded)) {
      return RunResult{"", refused};
    }
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return RunResult{"", Error{std::string("pipe: ") + std::strerror(errno)}};
  }
  FdGuard readEnd{ends[0]};
  FdGuard writeEnd{ends[1]};

  std::vector<std::string> environment;
  const bool overridden = !options.environmentOverrides.empty();
  if (overridden) environment = environmentWith(options.environmentOverrides);

  std::vector<char*> argPointers = nullTerminated(args, &name);
  std::vector<char*> envPointers;
  if (overridden) envPointers = nullTerminated(environment);
  const ChildSetup setup{.program = name.c_str(),
                         .argv = argPointers.data(),
                         .envp = overridden ? envPointers.data() : environ,
                         .outFd = writeEnd.fd,
                         .mergeStderr = options.mergeStderr};
  pid_t pid = 0;
  const int err = spawnChild(setup, pid);
  writeEnd.closeNow();  // else the pipe never reaches its end
  if (err != 0) return RunResult{"", spawnError(name, err)};

  RunResult result;
  result.error = superviseChild(pid, readEnd.fd, name, options, result);
  return result;
}

std::optional<std::string> lookPath(std::string_view program) {
  if (program.empty()) return std::nullopt;
  const std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  std::string_view rest = programSearchPath();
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

std::chrono::milliseconds timeLimitFromEnvironment(const char* variable, std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv(variable)) {
    const std::optional<std::uint64_t> value = parseUnsignedDecimal(text);
    if (value && *value > 0) {
      return milliseconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(*value, static_cast<std::uint64_t>(kLongestTimeLimit.count()))));
    }
  }
  return fallback;
}

std::chrono::milliseconds toolTimeLimit() {
  return timeLimitFromEnvironment("TOLV_TOOL_TIME_LIMIT_MS", std::chrono::seconds(30));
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
