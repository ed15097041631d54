// The child is started the way glibc's posix_spawn starts it, with
// clone(CLONE_VM | CLONE_VFORK): it borrows the agent's memory until it
// execs, and the calling thread waits until then. posix_spawn maps a fresh
// stack for every child and unmaps it afterwards; the unmap flushes the TLB
// of every CPU the child ran on, and on a virtual machine that was a quarter
// of what the calling thread spent starting a tool. Here each thread maps one
// stack for all of its children.
//
// While the child borrows the agent's memory it must not take a lock, touch
// the heap or run a signal handler: every signal stays blocked until the
// handlers are reset, and the child makes only raw system calls, which no
// sanitizer hooks into either.
#include "util/spawn_child.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tolv {
namespace {

// Far more than the child's few frames and its PATH buffer need.
constexpr std::size_t kChildStackBytes = std::size_t{64} << 10;

// One thread's stack for the first moments of its children, with a guard page
// below it. A child has exec'd or exited before its thread goes on, so the
// next child can take the stack over.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, mapped_);
  }

  // The stack's top, where it starts to grow down; nullptr when it cannot be mapped.
  void* top() {
    if (base_ == MAP_FAILED) {
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      const std::size_t size = page + kChildStackBytes;
      void* base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) return nullptr;
      if (::mprotect(static_cast<char*>(base) + page, kChildStackBytes, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(base, size);
        return nullptr;
      }
      base_ = base;
      mapped_ = size;
    }
    return static_cast<char*>(base_) + mapped_;
  }

 private:
  void* base_ = MAP_FAILED;
  std::size_t mapped_ = 0;
};

thread_local ChildStack childStack;

struct ChildPlan {
  const ChildSetup* setup;
  const char* searchPath;  // nullptr when the program is a path
  int err;                 // set by a child that could not exec
};

// What is marked with this runs in the child, on its borrowed stack.
#define TOLV_IN_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

// rt_sigaction's structure begins with the handler on every architecture;
// all-zero is SIG_DFL with no flags and an empty mask. Larger than any
// architecture's, so the kernel never reads past it.
struct KernelSigaction {
  void* handler;
  unsigned long rest[7];
};

// Signal sets as the kernel takes them: 64 signals.
static_assert(NSIG - 1 == 64);
constexpr std::uint64_t kNoSignals = 0;
constexpr std::uint64_t kAllSignals = ~std::uint64_t{0};

TOLV_IN_CHILD int lastError(long result) { return result < 0 ? errno : 0; }

// SIGPIPE, which the agent ignores, and every signal with a handler go back
// to the default action; other ignored signals stay ignored, as exec would
// leave them.
TOLV_IN_CHILD int resetSignalActions() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof kNoSignals) != 0) continue;
    const bool caught = current.handler != reinterpret_cast<void*>(SIG_DFL) &&
                        current.handler != reinterpret_cast<void*>(SIG_IGN);
    const bool ignoredPipe = signal == SIGPIPE && current.handler == reinterpret_cast<void*>(SIG_IGN);
    if (!caught && !ignoredPipe) continue;
    const KernelSigaction defaults{};
    if (const int err = lastError(::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, sizeof kNoSignals))) {
      return err;
    }
  }
  return 0;
}

// Puts fd on target; when fd already is target, keeps it open across exec.
TOLV_IN_CHILD int placeDescriptor(int fd, int target) {
  if (fd != target) return lastError(::syscall(SYS_dup3, fd, target, 0));
  const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
  if (flags < 0) return errno;
  return lastError(::syscall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC));
}

TOLV_IN_CHILD int openDevNullOn(int target, int flags) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0);
  if (fd < 0) return errno;
  if (fd == target) return 0;
  const int err = placeDescriptor(static_cast<int>(fd), target);
  ::syscall(SYS_close, fd);
  return err;
}

// Closes every descriptor from lowest up by walking /proc/self/fd, where
// close_range fails: kernels before 5.9 lack it, and a container's seccomp
// filter may refuse it. The walk starts over after each pass that closed
// something, until one closes nothing.
TOLV_IN_CHILD int closeFromByListing(int lowest) {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return errno;
  alignas(8) char entries[1024];
  for (bool closedSome = true; closedSome;) {
    closedSome = false;
    if (::syscall(SYS_lseek, dir, 0, SEEK_SET) < 0) break;
    for (long got; (got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
      for (long at = 0; at < got;) {
        const char* entry = entries + at;
        unsigned short length = 0;
        __builtin_memcpy(&length, entry + 16, sizeof length);  // d_reclen
        const char* name = entry + 19;                         // d_name
        at += length;
        long fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd >= lowest && fd != dir) {
          ::syscall(SYS_close, fd);
          closedSome = true;
        }
      }
    }
  }
  ::syscall(SYS_close, dir);
  return 0;
}

TOLV_IN_CHILD int closeFrom(int lowest) {
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return 0;
  return closeFromByListing(lowest);
}

// Close-on-exec alone is not enough to keep the agent's descriptors out of
// the child: a socket libcurl opens without it would hand the server
// connection to a daemon the child starts.
TOLV_IN_CHILD int setUpDescriptors(int outFd, bool mergeStderr) {
  // In this order: the pipe's write end is never 0, and standard output has
  // its copy before the write end can be replaced on 2.
  int err = openDevNullOn(0, O_RDONLY);
  if (err == 0) err = placeDescriptor(outFd, 1);
  if (err == 0) err = mergeStderr ? placeDescriptor(outFd, 2) : openDevNullOn(2, O_WRONLY);
  if (err == 0) err = closeFrom(3);
  return err;
}

// Tries each PATH entry in turn; returns only when no exec succeeded.
TOLV_IN_CHILD int execOnPath(const ChildSetup& setup, const char* searchPath) {
  if (searchPath == nullptr) {
    ::syscall(SYS_execve, setup.program, setup.argv, setup.envp);
    return errno;
  }
  std::size_t nameLength = 0;
  while (setup.program[nameLength] != '\0') ++nameLength;
  if (nameLength == 0) return ENOENT;
  char candidate[PATH_MAX];
  bool denied = false;
  int last = ENOENT;
  for (const char* entry = searchPath;;) {
    const char* end = entry;
    while (*end != '\0' && *end != ':') ++end;
    const char* dir = end == entry ? "." : entry;
    const auto dirLength = static_cast<std::size_t>(end == entry ? 1 : end - entry);
    if (dirLength + 1 + nameLength < sizeof candidate) {
      char* out = candidate;
      for (std::size_t i = 0; i < dirLength; ++i) *out++ = dir[i];
      *out++ = '/';
      for (std::size_t i = 0; i < nameLength; ++i) *out++ = setup.program[i];
      *out = '\0';
      ::syscall(SYS_execve, candidate, setup.argv, setup.envp);
      last = errno;
      switch (last) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return last;
      }
    }
    if (*end == '\0') break;
    entry = end + 1;
  }
  return denied ? EACCES : last;
}

TOLV_IN_CHILD int startChild(void* argument) {
  auto& plan = *static_cast<ChildPlan*>(argument);
  const ChildSetup& setup = *plan.setup;
  int err = resetSignalActions();
  if (err == 0) err = lastError(::syscall(SYS_setpgid, 0, 0));
  if (err == 0) err = setUpDescriptors(setup.outFd, setup.mergeStderr);
  if (err == 0) err = lastError(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof kNoSignals));
  if (err == 0) err = execOnPath(setup, plan.searchPath);
  plan.err = err;
  ::syscall(SYS_exit, 127);
  return 127;
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer takes every clone for a fork: the child, sharing the
// agent's memory, marks the agent itself as forked, and its next thread
// aborts. Its builds call glibc's clone itself, as posix_spawn does.
CloneFunction cloneFunction() {
#if defined(__SANITIZE_THREAD__)
  static const auto glibcClone =
      reinterpret_cast<CloneFunction>(::dlsym(::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD), "clone"));
  return glibcClone != nullptr ? glibcClone : &::clone;
#else
  return &::clone;
#endif
}

}  // namespace

const char* programSearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

int spawnChild(const ChildSetup& setup, pid_t& pid) {
  void* stack = childStack.top();
  if (stack == nullptr) return ENOMEM;
  const char* searchPath = std::strchr(setup.program, '/') == nullptr ? programSearchPath() : nullptr;
  ChildPlan plan{&setup, searchPath, 0};
  // Through the raw call, so that glibc's own signals are blocked too.
  std::uint64_t previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kAllSignals, &previous, sizeof previous);
  const pid_t child = cloneFunction()(startChild, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
  if (child < 0) return cloneErr;
  if (plan.err != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return plan.err;
  }
  pid = child;
  return 0;
}

}  // namespace tolv
