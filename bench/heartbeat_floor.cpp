// The floor under the agent's loops: a program that does only what every
// cycle must do and nothing more. Per heartbeat it reads the same kernel
// files, runs the same tools (lsblk twice, uname, one df per mount point, one
// smartctl per disk) and POSTs what it read, JSON-escaped into one string, on
// a reused libcurl connection; then it sleeps the period, as the agent does.
// With --current-state it also runs, per current-state cycle, both systemctl
// listings and both last runs, reads the boot time and uptime files and POSTs
// the same way; with --cert-sync it lists the certificate directory, POSTs
// and reads the answer. No parsing, no records. Each loop runs on a thread
// named like the agent's ("heartbeat", "current-state", "cert-sync").
// bench/footprint.py and bench/scale.py run it beside the agent so the
// agent's own CPU can be read, thread by thread, as a multiple of this floor.
//
// Usage: heartbeat_floor URL KEY PERIOD_SECONDS [--disk PATH]... [--mount DIR]... [--iface NAME]...
//                        [--current-state SECONDS] [--cert-sync SECONDS] [--cert-dir DIR]
#include <curl/curl.h>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void appendFile(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
}

// Runs argv[0] from PATH and appends its stdout (and stderr when mergeStderr)
// to out; waits for it to end. The child is started exactly as the agent
// starts its tools (stdin from /dev/null, no descriptor above 2, default
// SIGPIPE, no signal blocked, a process group of its own), so that the ratio
// to the floor leaves the spawn out; what the agent adds is its bounds: the
// pidfd, the poll and the output limit.
void appendToolOutput(std::vector<const char*> argv, bool mergeStderr, std::string& out) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv.data()), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (err == 0) {
    char buffer[16384];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (err == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void appendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One easy handle per loop, as the agent keeps: its connection is reused.
struct Poster {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;

  Poster(const std::string& url, const std::string& authorization) {
    easy = curl_easy_init();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, authorization.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  }

  // The answer is kept (in answer) only when keepAnswer: the certificate
  // sync reads what the server sends, the others drop it.
  void post(const std::string& body, bool keepAnswer = false) {
    answer.clear();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepAnswer ? keepBody : discardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) {
      std::fprintf(stderr, "floor: POST failed: %s\n", curl_easy_strerror(code));
    }
  }
};

std::string floorBody(std::string_view collected) {
  std::string body = "{\"floor\":";
  appendJsonString(collected, body);
  body += '}';
  return body;
}

struct Targets {
  std::vector<std::string> disks, mounts, ifaces;
};

void runHeartbeats(Poster poster, Targets targets, std::chrono::seconds period) {
  const char* kProcFiles[] = {"/proc/meminfo", "/proc/stat", "/proc/cpuinfo", "/proc/loadavg", "/proc/uptime"};
  const char* kLsblkColumns = "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT";
  std::string collected;
  for (;;) {
    collected.clear();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    collected += host;
    for (const char* path : kProcFiles) appendFile(path, collected);
    appendToolOutput({"lsblk", "-J", "-b", "-o", kLsblkColumns}, false, collected);
    for (const std::string& mount : targets.mounts) appendToolOutput({"df", "-PB1", mount.c_str()}, false, collected);
    for (const std::string& disk : targets.disks) appendToolOutput({"smartctl", "-a", disk.c_str()}, true, collected);
    for (const std::string& iface : targets.ifaces) {
      appendFile(("/sys/class/net/" + iface + "/statistics/rx_bytes").c_str(), collected);
      appendFile(("/sys/class/net/" + iface + "/statistics/tx_bytes").c_str(), collected);
    }
    appendToolOutput({"uname", "-r"}, false, collected);
    struct stat status {};
    ::stat("/var/run/reboot-required", &status);
    ::stat("/run/reboot-required", &status);
    appendToolOutput({"lsblk", "-J", "-b", "-o", kLsblkColumns}, false, collected);
    if (DIR* dir = ::opendir("/sys/class/net")) {
      while (const dirent* entry = ::readdir(dir)) collected += entry->d_name;
      ::closedir(dir);
    }
    poster.post(floorBody(collected));
    std::this_thread::sleep_for(period);
  }
}

// This loop and the next start a cycle every period, as the agent's do.
void runCurrentStates(Poster poster, std::chrono::seconds period) {
  const char* kTypes = "--type=service,timer,socket,path,target,mount,automount,swap";
  std::string collected;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    collected.clear();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    collected += host;
    appendFile("/proc/stat", collected);
    appendFile("/proc/uptime", collected);
    appendToolOutput({"systemctl", "list-units", "--all", "--no-legend", "--no-pager", "--plain", kTypes}, false,
                     collected);
    appendToolOutput({"systemctl", "list-unit-files", "--no-legend", "--no-pager", "--plain", kTypes}, false,
                     collected);
    appendToolOutput({"last", "-x", "-F", "-n", "30", "reboot", "shutdown"}, false, collected);
    appendToolOutput({"last", "-F", "-n", "40"}, false, collected);
    poster.post(floorBody(collected));
    std::this_thread::sleep_until(started + period);
  }
}

void runCertSyncs(Poster poster, std::string certDir, std::chrono::seconds period) {
  std::string collected;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    collected.clear();
    if (DIR* dir = ::opendir(certDir.c_str())) {
      while (const dirent* entry = ::readdir(dir)) collected += entry->d_name;
      ::closedir(dir);
    }
    poster.post(floorBody(collected), true);
    std::this_thread::sleep_until(started + period);
  }
}

template <typename Loop, typename... Args>
std::thread namedThread(const char* name, Loop loop, Args... args) {
  std::thread thread(loop, std::move(args)...);
  ::pthread_setname_np(thread.native_handle(), name);
  return thread;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s URL KEY PERIOD_SECONDS [--disk PATH]... [--mount DIR]... [--iface NAME]...\n"
                 "       [--current-state SECONDS] [--cert-sync SECONDS] [--cert-dir DIR]\n",
                 argv[0]);
    return 2;
  }
  Targets targets;
  int currentPeriod = 0, certPeriod = 0;
  std::string certDir = "/etc/tolv/synced-certs";
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--disk") targets.disks.emplace_back(argv[i + 1]);
    if (flag == "--mount") targets.mounts.emplace_back(argv[i + 1]);
    if (flag == "--iface") targets.ifaces.emplace_back(argv[i + 1]);
    if (flag == "--current-state") currentPeriod = std::atoi(argv[i + 1]);
    if (flag == "--cert-sync") certPeriod = std::atoi(argv[i + 1]);
    if (flag == "--cert-dir") certDir = argv[i + 1];
  }
  const std::string base = argv[1];
  const std::string authorization = std::string("Authorization: Bearer ") + argv[2];
  ::signal(SIGPIPE, SIG_IGN);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::thread> loops;
  loops.push_back(namedThread("heartbeat", runHeartbeats, Poster(base + "/api/v1/agent/heartbeat", authorization),
                              targets, std::chrono::seconds(std::atoi(argv[3]))));
  if (currentPeriod > 0) {
    loops.push_back(namedThread("current-state", runCurrentStates,
                                Poster(base + "/api/v1/agent/current", authorization),
                                std::chrono::seconds(currentPeriod)));
  }
  if (certPeriod > 0) {
    loops.push_back(namedThread("cert-sync", runCertSyncs, Poster(base + "/api/v1/agent/certs", authorization),
                                certDir, std::chrono::seconds(certPeriod)));
  }
  for (std::thread& loop : loops) loop.join();
}
