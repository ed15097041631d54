// Runs outside programs for the collectors and the post-issue script with
// glibc's posix_spawnp. Three loops spawn at once, and libraries open
// descriptors the agent does not see, so the child closes everything above
// standard error. A run never blocks on a child that the kernel will not let
// die, nor on a background process that keeps the output open after the
// child has exited, nor on anything once the agent is stopping.
#include "util/run_tool.h"

#include <dirent.h>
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
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include "util/fd_guard.h"
#include "util/files.h"
#include "util/log.h"
#include "util/numbers.h"
#include "util/stop.h"
#include "util/text.h"

extern char** environ;

// glibc 2.34 brought it; the portable build links against an older glibc, where
// this weak reference stays null and closeDescriptorsFrom closes one by one.
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int) noexcept
    __attribute__((weak));

namespace tolv {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// How long a killed child gets to die before it is left to a later reap.
constexpr milliseconds kKillGrace{1000};

// Where the kernel gives no pidfd (before Linux 5.3, or under a seccomp
// filter that refuses it) the child's exit is looked for after every nap.
constexpr milliseconds kExitNap{10};

// The longest command text a log line shows: enough for every tool's
// arguments, not a whole post-issue script.
constexpr std::size_t kLoggedCommandLimit = 120;

// Runs whose group survived SIGKILL, shared by all threads.
std::mutex stuckMutex;
std::vector<StuckRun> stuckRuns;

// Whether a process other than a zombie is in the group. A killed member
// the child left behind is a zombie until its new parent reaps it, which a
// careless init may never do; only a living one can be stuck. The group's
// number is not given to a new process while any member exists.
bool groupHasLiveMember(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  const auto processes = listDirectory("/proc");
  if (!processes) return true;
  return std::ranges::any_of(*processes, [group](const DirectoryEntry& entry) {
    if (entry.name.empty() || entry.name.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::optional<ProcessGroupState> member = parseProcessGroupState(readFile("/proc/" + entry.name + "/stat"));
    return member && member->group == group && member->state != 'Z';
  });
}

// Whether nothing is left of the run: the child reaped (now, if it has
// exited) and no living process left in its group.
bool groupEnded(pid_t pid) {
  const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
  const bool childGone = reaped == pid || (reaped < 0 && errno == ECHILD);
  return childGone && !groupHasLiveMember(pid);
}

// The program and its arguments as a log line shows them: escaped, and cut
// at a character boundary past kLoggedCommandLimit bytes.
std::string commandText(std::string_view program, const std::vector<std::string>& args) {
  std::string text = escapeControlBytes(program);
  for (const auto& arg : args) text += " " + escapeControlBytes(arg);
  if (text.size() <= kLoggedCommandLimit) return text;
  std::size_t cut = kLoggedCommandLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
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

// A text handed to exec ends at its first NUL byte: the child would run with
// a different argument from the one it was given.
bool holdsNul(std::string_view program, const std::vector<std::string>& args,
              const std::vector<std::string>& overrides) {
  const auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  return hasNul(program) || std::ranges::any_of(args, hasNul) || std::ranges::any_of(overrides, hasNul);
}

Error spawnError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error{"exec " + program + ": executable file not found in $PATH"};
  }
  return errnoError("exec", program, err);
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

// Every descriptor from `lowest` up closed in the child. Without glibc's
// closefrom action, those open now (/proc/self/fd) are closed one by one.
// Returns 0 or the errno of the failure.
int closeDescriptorsFrom(posix_spawn_file_actions_t& actions, int lowest) {
  if (posix_spawn_file_actions_addclosefrom_np != nullptr) {
    return posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return errno;
  const int own = dirfd(dir);
  int err = 0;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (err == 0 && fd >= lowest && fd != own) err = posix_spawn_file_actions_addclose(&actions, fd);
  }
  closedir(dir);
  return err;
}

// Standard input from /dev/null, stdout (and stderr when merged) on outFd,
// and no other descriptor: close-on-exec alone is not enough, as a socket a
// library opens without it would reach a daemon the child starts. In this
// order, since an agent started with 0-2 closed gets its pipe ends there: the
// write end is never 0, and stdout has its copy before 2 is replaced.
// Returns 0 or the errno of the failure.
int addChildDescriptors(posix_spawn_file_actions_t& actions, int outFd, bool mergeStderr) {
  int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (err == 0) {
    err = mergeStderr ? posix_spawn_file_actions_adddup2(&actions, outFd, 2)
                      : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0) err = closeDescriptorsFrom(actions, 3);
  return err;
}

// No signal blocked, whatever the calling thread blocks; SIGPIPE, which the
// agent ignores and exec would leave ignored, at its default action; a
// process group of its own, so that a bound ends whatever the child started.
// Returns 0 or the errno of the failure.
int setChildAttributes(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  int err = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = posix_spawnattr_setpgroup(&attributes, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  return err;
}

// Starts the program, looked up on PATH, with its output on outFd. Returns 0
// and sets pid, or the errno of the failure (glibc has then reaped the child).
int spawnChild(const std::string& program, char* const* argv, char* const* envp, int outFd, bool mergeStderr,
               pid_t& pid) {
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  posix_spawnattr_t attributes;
  err = posix_spawnattr_init(&attributes);
  if (err == 0) {
    err = addChildDescriptors(actions, outFd, mergeStderr);
    if (err == 0) err = setChildAttributes(attributes);
    if (err == 0) err = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// One run in flight: its child, what it was asked to do, what it got so far,
// and the bounds that may end it early.
struct Run {
  Run(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& runOptions,
      pid_t child)
      : name(program),
        args(arguments),
        options(runOptions),
        pid(child),
        pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))) {
    if (options.timeLimit) timeLimitEnd = Clock::now() + *options.timeLimit;
  }

  std::optional<TimePoint> boundsEnd() const { return earliest(timeLimitEnd, stopEnd); }

  const std::string& name;
  const std::vector<std::string>& args;
  const RunOptions& options;
  pid_t pid;
  // Opened right away: until the child is reaped its pid cannot be reused.
  // -1 where the kernel gives none.
  FdGuard pidfd;
  std::optional<int> status;  // the child's wait status, once reaped
  std::optional<TimePoint> timeLimitEnd;
  std::optional<TimePoint> stopEnd;  // from the stop request, once seen
  RunResult result;
};

// The time from now until a point, as ppoll takes it; nullopt waits without end.
std::optional<timespec> timeUntil(std::optional<TimePoint> point) {
  if (!point) return std::nullopt;
  const auto left = std::max(Clock::duration::zero(), *point - Clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

// Reaps the child if it has exited; an error only when wait itself fails.
std::optional<Error> reapIfExited(Run& run) {
  int status = 0;
  const pid_t reaped = ::waitpid(run.pid, &status, WNOHANG);
  if (reaped == run.pid) run.status = status;
  if (reaped < 0 && errno != EINTR) return errnoError("wait", run.name, errno);
  return std::nullopt;
}

// What a wait saw.
struct Wakeup {
  bool output = false;     // the output is readable or has hung up
  bool childExit = false;  // the child may have exited (always so where there is no pidfd)
  bool stop = false;       // the agent was asked to stop
};

// Sleeps until the output (unless outFd is -1) is readable, the child exits
// (unless it is reaped), a stop is requested (when watchStop), or wake
// passes. Only looks: the caller reaps and starts the stop grace.
std::expected<Wakeup, Error> awaitWakeup(const Run& run, int outFd, bool watchStop, std::optional<TimePoint> wake) {
  const bool watchExit = !run.status;
  if (watchExit && run.pidfd.fd < 0) wake = earliest(wake, Clock::now() + kExitNap);
  pollfd watched[3] = {{outFd, POLLIN, 0},
                       {watchExit ? run.pidfd.fd : -1, POLLIN, 0},
                       {watchStop ? stopDescriptor() : -1, POLLIN, 0}};
  const std::optional<timespec> timeout = timeUntil(wake);
  const int ready = ::ppoll(watched, 3, timeout ? &*timeout : nullptr, nullptr);
  if (ready < 0 && errno != EINTR) return std::unexpected(errnoError("poll", run.name, errno));
  const auto seen = [ready](const pollfd& entry) { return ready > 0 && entry.revents != 0; };
  return Wakeup{
      .output = seen(watched[0]),
      .childExit = watchExit && (run.pidfd.fd < 0 || seen(watched[1])),
      .stop = seen(watched[2]),
  };
}

enum class Drain { Open, Ended, Overflow };

// Reads what the pipe holds into the result, within its output bound. One
// read: poll found the pipe readable, and the buffer is the pipe's default
// capacity.
Drain drainOutput(Run& run, int fd) {
  char buffer[65536];
  ssize_t n = 0;
  do n = ::read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return Drain::Ended;  // end of output; a read error ends it too
  const auto got = static_cast<std::size_t>(n);
  const std::size_t limit = run.options.keptOutput.value_or(kMaxToolOutput);
  const std::size_t taken = std::min(got, limit - std::min(limit, run.result.output.size()));
  run.result.output.append(buffer, taken);
  if (taken == got) return Drain::Open;
  if (!run.options.keptOutput) return Drain::Overflow;
  run.result.droppedBytes += got - taken;
  return Drain::Open;
}

// Kills the child's group and gives it a short grace to die. A group that
// does not (a process stuck in the kernel ignores SIGKILL) is left in the
// stuck list, to be reaped by a later run, and logged.
void endChild(Run& run) {
  if (run.status) return;
  ::kill(-run.pid, SIGKILL);
  const TimePoint graceEnd = Clock::now() + kKillGrace;
  while (!run.status && Clock::now() < graceEnd) {
    const std::expected<Wakeup, Error> woke = awaitWakeup(run, -1, false, graceEnd);
    if (!woke || (woke->childExit && reapIfExited(run))) break;  // a failed wait leaves nothing to reap
  }
  // A process the child started may be the one stuck.
  while (run.status && groupHasLiveMember(run.pid) && Clock::now() < graceEnd) std::this_thread::sleep_for(kExitNap);
  if (run.status && !groupHasLiveMember(run.pid)) return;
  StuckRun stuck{run.pid, runKey(run.name, run.args), commandText(run.name, run.args)};
  logLine("Tool stuck: " + stuck.command + " did not end when killed; it is not run again until it has ended");
  std::lock_guard lock(stuckMutex);
  stuckRuns.push_back(std::move(stuck));
}

// Ends the run of a child still running once its time bound or its stop
// grace has passed; the error says which.
std::optional<Error> endIfPastBounds(Run& run) {
  const TimePoint now = Clock::now();
  if (run.status) return std::nullopt;
  if (run.stopEnd && now >= *run.stopEnd) {
    endChild(run);
    run.result.stopped = true;
    return Error{run.name + ": stopped"};
  }
  if (run.timeLimitEnd && now >= *run.timeLimitEnd) {
    endChild(run);
    run.result.timedOut = true;
    return Error{run.name + ": timed out after " + secondsText(*run.options.timeLimit)};
  }
  return std::nullopt;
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

// Reads the child's output to its end, then waits for its exit, each within
// the run's bounds. A process the child left in the background may hold the
// output open after the child has exited: reading then goes on for
// kOutputGrace at most, and that process is left alone.
std::optional<Error> superviseChild(Run& run, int outFd) {
  int output = outFd;  // -1 once it has ended, or its grace after the exit has passed
  std::optional<TimePoint> graceEnd;
  for (;;) {
    if (output < 0 && run.status) return statusError(*run.status);
    const std::optional<TimePoint> wake = output < 0 ? run.boundsEnd() : earliest(graceEnd, run.boundsEnd());
    const std::expected<Wakeup, Error> woke = awaitWakeup(run, output, !run.stopEnd, wake);
    if (!woke) {
      endChild(run);
      return woke.error();
    }
    if (woke->stop) run.stopEnd = Clock::now() + run.options.stopGrace.value_or(milliseconds(0));
    if (woke->childExit) {
      if (auto failed = reapIfExited(run)) {
        endChild(run);
        return failed;
      }
    }
    if (woke->output) {
      const Drain drained = drainOutput(run, output);
      if (drained == Drain::Overflow) {
        endChild(run);
        run.result.output = std::string();
        return Error{run.name + ": output exceeded " + std::to_string(kMaxToolOutput >> 20) + " MiB"};
      }
      if (drained == Drain::Ended) {
        output = -1;
        continue;
      }
    }
    if (output >= 0 && run.status) {
      if (!graceEnd) graceEnd = Clock::now() + kOutputGrace;
      if (Clock::now() >= *earliest(graceEnd, run.boundsEnd())) output = -1;
      continue;
    }
    if (auto ended = endIfPastBounds(run)) return ended;
  }
}

// The directories a program name is looked up in, as posix_spawnp takes
// them: the agent's PATH, or /bin:/usr/bin when it has none.
std::string_view programSearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ProcessGroupState> parseProcessGroupState(std::string_view stat) {
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(nameEnd + 1);
  const std::string_view state = nextField(rest);
  nextField(rest);  // the parent
  const std::optional<std::int64_t> group = parseSignedDecimal(nextField(rest));
  if (state.size() != 1 || !group || *group <= 0 || *group > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return ProcessGroupState{state[0], static_cast<pid_t>(*group)};
}

std::string runKey(std::string_view program, const std::vector<std::string>& args) {
  // NUL cannot occur inside a text exec takes, so the key is unambiguous.
  std::string key(program);
  for (const auto& arg : args) {
    key += '\0';
    key += arg;
  }
  return key;
}

Admission admitRun(std::vector<StuckRun>& stuck, std::string_view program, std::string_view key,
                   const std::function<bool(pid_t)>& hasEnded) {
  Admission admission;
  const auto ended = std::ranges::partition(stuck, [&](const StuckRun& run) { return !hasEnded(run.pid); });
  std::move(ended.begin(), ended.end(), std::back_inserter(admission.ended));
  stuck.erase(ended.begin(), ended.end());
  if (std::ranges::any_of(stuck, [&](const StuckRun& run) { return run.key == key; })) {
    admission.refusal = Error{std::string(program) + ": still running from an earlier run"};
  }
  return admission;
}

RunResult runTool(std::string_view program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  const std::string name(program);
  if (holdsNul(program, args, options.environmentOverrides)) return RunResult{"", errnoError("exec", name, EINVAL)};
  if (!options.stopGrace && stopRequested()) return RunResult{"", Error{name + ": stopped"}, 0, true};
  Admission admission;
  {
    std::lock_guard lock(stuckMutex);
    admission = admitRun(stuckRuns, name, runKey(name, args), groupEnded);
  }
  for (const StuckRun& ended : admission.ended) logLine("Tool no longer stuck: " + ended.command);
  if (admission.refusal) {
    RunResult refused{"", admission.refusal};
    refused.timedOut = true;
    return refused;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return RunResult{"", errnoError("pipe", name, errno)};
  FdGuard readEnd{ends[0]};
  FdGuard writeEnd{ends[1]};

  const std::vector<char*> argv = nullTerminated(args, &name);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!options.environmentOverrides.empty()) {
    environment = environmentWith(options.environmentOverrides);
    envp = nullTerminated(environment);
  }
  pid_t pid = 0;
  const int err = spawnChild(name, argv.data(), envp.empty() ? environ : envp.data(), writeEnd.fd,
                             options.mergeStderr, pid);
  writeEnd.closeNow();  // else the pipe never reaches its end
  if (err != 0) return RunResult{"", spawnError(name, err)};

  Run run(name, args, options, pid);
  run.result.started = true;
  run.result.error = superviseChild(run, readEnd.fd);
  return std::move(run.result);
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

std::expected<std::string, Error> boundedToolOutput(std::string_view program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds toolLimit) {
  RunOptions options;
  options.timeLimit = toolLimit;
  RunResult run = runTool(program, args, options);
  if (run.error) return std::unexpected(std::move(*run.error));
  return std::move(run.output);
}

}  // namespace tolv
