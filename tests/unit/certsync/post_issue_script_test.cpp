// The post-issue script: when it may run at all, what it sees in its
// environment, and how its output and failure reach the log and the caller.
#include "certsync/post_issue_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "emulation.h"
#include "scoped_env.h"
#include "stderr_capture.h"
#include "temp_store.h"
#include "util/files.h"
#include "util/stop.h"

namespace tolv {
namespace {

constexpr bool kLocalServer = true;  // the answer came from a server the script may trust

std::string trimmed(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(RunPostIssueScript, LogsOutputAndReportsFailure) {
  const struct {
    std::string script, wantLog;
    std::optional<std::string> wantError;
  } cases[] = {
      {" \n\t ", "", std::nullopt},
      {"true", "", std::nullopt},
      {" echo hi ", "Certificate post-issue script output: hi\n", std::nullopt},
      {"echo oops >&2", "Certificate post-issue script output: oops\n", std::nullopt},
      {"echo", "Certificate post-issue script output: \n", std::nullopt},
      {"printf ' a\\n\\n b \\n'", "Certificate post-issue script output: a\n\n b\n", std::nullopt},
      {"echo first; echo second >&2; exit 3",
       "Certificate post-issue script output: first\nsecond\n",
       "certificate post-issue script failed: exit status 3"},
      // bash would only see "echo cut": refused, not run in part.
      {std::string("echo cut\0; exit 0", 17), "",
       "certificate post-issue script failed: exec bash: invalid argument"},
      // An ESC sequence or a bare CR cannot clear a terminal or forge a line.
      {"printf 'a\\033[2Jb\\rc\\nd\\001'", "Certificate post-issue script output: a\\x1b[2Jb\\rc\nd\\x01\n",
       std::nullopt},
      {"head -c 100000 /dev/zero | tr '\\0' a",
       "Certificate post-issue script output: " + std::string(65536, 'a') + " (34464 more bytes dropped)\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    const std::optional<Error> err = runPostIssueScript(c.script, "/tmp", kLocalServer).error;
    EXPECT_EQ(capture.message(), c.wantLog) << c.script;
    EXPECT_EQ(err ? std::optional(err->message) : std::nullopt, c.wantError) << c.script;
  }
}

using PostIssueScript = testing::TempStore;

TEST_F(PostIssueScript, SeesTheCertificateDirectoryOverAnInheritedValue) {
  const std::string certDir = path("synced certs");
  const ScopedEnv env(EnvValues{{"TOLV_SYNCED_CERTS_DIR", "/elsewhere"}});
  const std::optional<Error> err = runPostIssueScript(
      "printf '%s\\n' \"$TOLV_SYNCED_CERTS_DIR\" > \"" + path("seen") + "\"; "
      "env | grep -c '^TOLV_SYNCED_CERTS_DIR=' >> \"" + path("seen") + "\"",
      certDir, kLocalServer).error;
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(readFile(path("seen")), certDir + "\n1\n");
}

// A hung hook costs one cycle: its process group is ended at the bound.
TEST_F(PostIssueScript, NeverEndingScriptIsEndedAtItsTimeLimit) {
  const ScopedEnv env(EnvValues{{"TOLV_SCRIPT_TIME_LIMIT_MS", "300"}});
  StderrCapture capture;
  const std::optional<Error> err =
      runPostIssueScript("sleep 1000 & echo $! > \"" + path("child") + "\"; echo started; wait", "/tmp",
                         kLocalServer).error;
  const std::string log = capture.message();
  EXPECT_EQ(log, "Certificate post-issue script output: started\n");
  EXPECT_EQ(err ? err->message : "(none)",
            "certificate post-issue script failed: bash: timed out after 0.3 s");
  // Killed: soon gone, or a zombie waiting for its new parent.
  const std::string statPath = "/proc/" + trimmed(readFile(path("child"))) + "/stat";
  std::string stat = readFile(statPath);
  for (int i = 0; i < 250 && !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stat = readFile(statPath);
  }
  EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") << stat;
}

// Asks for the agent's stop 100 ms into the script and exits 0 when the log
// and the result are as given.
[[noreturn]] void runScriptAcrossAStop(const std::string& script, const std::string& wantLog,
                                       const std::optional<std::string>& wantError) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requestStop();
  });
  StderrCapture capture;
  const std::optional<Error> err = runPostIssueScript(script, "/tmp", kLocalServer).error;
  std::string log = capture.message();
  stopper.join();
  // Each line but the first still has its time stamp.
  for (auto at = log.find("\n20"); at != std::string::npos; at = log.find("\n20", at + 1)) log.erase(at + 1, 20);
  const std::optional<std::string> error = err ? std::optional(err->message) : std::nullopt;
  if (log != wantLog || error != wantError) {
    std::fprintf(stderr, "log \"%s\", error \"%s\"\n", log.c_str(), error.value_or("(none)").c_str());
  }
  std::_Exit(log == wantLog && error == wantError ? 0 : 1);
}

// A stop (a package upgrade restarts the service) lets a running script
// finish its reload within a grace, then ends it and says so.
TEST(RunPostIssueScript, GoesOnForItsGraceWhenTheAgentStops) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "the death test starts this test program afresh, which this machine runs only "
                    "through qemu-user, not by itself";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the stop cannot be undone
  // A script that outlasts its grace fails well before the test's own bound.
  const ScopedEnv env(EnvValues{{"TOLV_SCRIPT_STOP_GRACE_MS", "400"}, {"TOLV_SCRIPT_TIME_LIMIT_MS", "20000"}});
  EXPECT_EXIT(runScriptAcrossAStop("sleep 0.2; echo reloaded", "Certificate post-issue script output: reloaded\n",
                                   std::nullopt),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(runScriptAcrossAStop("echo begun; sleep 1000",
                                   "Certificate post-issue script output: begun\n"
                                   "Certificate post-issue script ended: the agent is stopping\n",
                                   "certificate post-issue script failed: bash: stopped"),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(PostIssueScript, MissingBashIsAFailureWithoutOutput) {
  const ScopedEnv env(EnvValues{{"PATH", root_}});  // an empty directory
  StderrCapture capture;
  const PostIssueScriptRun run = runPostIssueScript("echo hi", "/tmp", kLocalServer);
  const std::optional<Error>& err = run.error;
  const std::string log = capture.message();
  EXPECT_EQ(log, "");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message.starts_with("certificate post-issue script failed: ")) << err->message;
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "qemu-user runs the spawn's vfork-style clone as a fork, so the child's exec "
                    "error naming bash is lost and only exit status 127 arrives";
  }
  EXPECT_NE(err->message.find("bash"), std::string::npos) << err->message;
  EXPECT_TRUE(run.stillDue) << "a script that never started has not had its run";
}

TEST_F(PostIssueScript, RefusedFromAPlainTextServer) {
  const std::string marker = path("ran");
  const std::optional<Error> err =
      runPostIssueScript("touch \"" + marker + "\"", "/tmp", false).error;
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            "certificate post-issue script refused: server connection is not encrypted");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // With nothing to run there is nothing to refuse.
  EXPECT_FALSE(runPostIssueScript("  ", "/tmp", false).error.has_value());
}

}  // namespace
}  // namespace tolv
