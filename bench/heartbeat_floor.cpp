// The floor under the agent's heartbeat: a program that does only what every
// heartbeat must do and nothing more. Per cycle it reads the same kernel
// files, runs the same tools (lsblk twice, uname, one df per mount point, one
// smartctl per disk) and POSTs what it read, JSON-escaped into one string, on
// a reused libcurl connection; then it sleeps the period, as the agent does.
// No parsing, no records. bench/footprint.py and bench/scale.py run it beside
// the agent so the agent's own CPU can be read as a multiple of this floor.
//
// Usage: heartbeat_floor URL KEY PERIOD_SECONDS [--disk PATH]... [--mount DIR]... [--iface NAME]...
#include <curl/curl.h>
#include <dirent.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL KEY PERIOD_SECONDS [--disk PATH]... [--mount DIR]... [--iface NAME]...\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> disks, mounts, ifaces;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--disk") disks.emplace_back(argv[i + 1]);
    if (flag == "--mount") mounts.emplace_back(argv[i + 1]);
    if (flag == "--iface") ifaces.emplace_back(argv[i + 1]);
  }
  const std::string url = std::string(argv[1]) + "/api/v1/agent/heartbeat";
  const std::string authorization = std::string("Authorization: Bearer ") + argv[2];
  const auto period = std::chrono::seconds(std::atoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);

  const char* kProcFiles[] = {"/proc/meminfo", "/proc/stat", "/proc/cpuinfo", "/proc/loadavg", "/proc/uptime"};
  const char* kLsblkColumns = "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT";
  std::string collected, body;
  for (;;) {
    collected.clear();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    collected += host;
    for (const char* path : kProcFiles) appendFile(path, collected);
    appendToolOutput({"lsblk", "-J", "-b", "-o", kLsblkColumns}, false, collected);
    for (const std::string& mount : mounts) appendToolOutput({"df", "-PB1", mount.c_str()}, false, collected);
    for (const std::string& disk : disks) appendToolOutput({"smartctl", "-a", disk.c_str()}, true, collected);
    for (const std::string& iface : ifaces) {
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

    body = "{\"floor\":";
    appendJsonString(collected, body);
    body += '}';
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) {
      std::fprintf(stderr, "floor: POST failed: %s\n", curl_easy_strerror(code));
    }
    std::this_thread::sleep_for(period);
  }
}
