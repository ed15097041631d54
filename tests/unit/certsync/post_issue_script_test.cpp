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
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "emulation.h"
#include "scoped_env.h"
#include "stderr_capture.h"
#include "temp_store.h"
#include "util/files.h"
#include "util/run_tool.h"
#include "util/stop.h"

namespace tolv {
namespace {

constexpr ScriptOrigin kLocalServer = ScriptOrigin::Trusted;  // a server on this machine

// The agent's own bounds, as the sync loop passes them when no test seam is set.
const TimeLimits kDefaultLimits;

TimeLimits scriptLimits(std::chrono::milliseconds script, std::chrono::milliseconds stopGrace) {
  TimeLimits limits;
  limits.script = script;
  limits.scriptStopGrace = stopGrace;
  return limits;
}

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
    const std::optional<Error> err = runPostIssueScript(c.script, "/tmp", kLocalServer, kDefaultLimits).error;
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
      certDir, kLocalServer, kDefaultLimits).error;
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(readFile(path("seen")), certDir + "\n1\n");
}

// A hung hook costs one cycle: its process group is ended at the bound.
TEST_F(PostIssueScript, NeverEndingScriptIsEndedAtItsTimeLimit) {
  StderrCapture capture;
  // Long enough for bash to have printed on a loaded machine.
  const std::optional<Error> err =
      runPostIssueScript("sleep 1000 & echo $! > \"" + path("child") + "\"; echo started; wait", "/tmp",
                         kLocalServer, scriptLimits(std::chrono::seconds(2), kDefaultLimits.scriptStopGrace))
          .error;
  const std::string log = capture.message();
  EXPECT_EQ(log, "Certificate post-issue script output: started\n");
  EXPECT_EQ(err ? err->message : "(none)",
            "certificate post-issue script failed: bash: timed out after 2 s");
  // Killed: soon gone, or a zombie waiting for its new parent.
  const std::string statPath = "/proc/" + trimmed(readFile(path("child"))) + "/stat";
  std::string stat = readFile(statPath);
  for (int i = 0; i < 3000 && !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stat = readFile(statPath);
  }
  EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") << stat;
}

// Asks for the agent's stop 100 ms into the script and exits 0 when the log
// and the result are as given.
[[noreturn]] void runScriptAcrossAStop(const std::string& script, const TimeLimits& limits,
                                       const std::string& wantLog, const std::optional<std::string>& wantError) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requestStop();
  });
  StderrCapture capture;
  const std::optional<Error> err = runPostIssueScript(script, "/tmp", kLocalServer, limits).error;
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
  // A script that outlasts its grace fails well before the test's own bound;
  // the grace leaves a loaded machine time to have run the short script.
  const TimeLimits limits = scriptLimits(std::chrono::seconds(30), std::chrono::seconds(3));
  EXPECT_EXIT(runScriptAcrossAStop("sleep 0.2; echo reloaded", limits,
                                   "Certificate post-issue script output: reloaded\n", std::nullopt),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(runScriptAcrossAStop("echo begun; sleep 1000", limits,
                                   "Certificate post-issue script output: begun\n"
                                   "Certificate post-issue script ended: the agent is stopping\n",
                                   "certificate post-issue script failed: bash: stopped"),
              ::testing::ExitedWithCode(0), "");
}

// In the unit route a script due once the agent is stopping starts untied
// from the agent's unit (else it would wait behind the agent's stop) and is
// bounded by the grace. The fake systemd-run records its arguments.
TEST_F(PostIssueScript, UnitRouteWhileStoppingStartsUntiedWithinTheGrace) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "the death test starts this test program afresh, which this machine runs only "
                    "through qemu-user, not by itself";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the stop and the runner are its own
  put("bin/systemd-run", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\necho ran\n", 0755);
  std::filesystem::create_directory(path("runtime"));
  const ScopedEnv env(EnvValues{{"TOLV_SCRIPT_RUNNER", "systemd-run"},
                                {"RUNTIME_DIRECTORY", path("runtime")},
                                {"PATH", path("bin") + ":/usr/bin:/bin"}});
  const std::string recorded = path("bin/systemd-run.args");
  EXPECT_EXIT(
      {
        requestStop();
        StderrCapture capture;
        const std::optional<Error> err =
            runPostIssueScript("echo hi", "/certs", kLocalServer,
                               scriptLimits(std::chrono::seconds(20), std::chrono::seconds(4)))
                .error;
        const std::string args = readFile(recorded);
        const bool ok = !err && capture.message() == "Certificate post-issue script output: ran\n" &&
                        args.find("--property=RuntimeMaxSec=9000ms\n") != std::string::npos &&
                        args.find("PartOf") == std::string::npos && args.find("Before") == std::string::npos;
        if (!ok) std::fprintf(stderr, "args:\n%s", args.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PostIssueScript, MissingBashIsAFailureWithoutOutput) {
  const ScopedEnv env(EnvValues{{"PATH", root_}});  // an empty directory
  StderrCapture capture;
  const PostIssueScriptRun run = runPostIssueScript("echo hi", "/tmp", kLocalServer, kDefaultLimits);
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
      runPostIssueScript("touch \"" + marker + "\"", "/tmp", ScriptOrigin::Untrusted, kDefaultLimits).error;
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            "certificate post-issue script refused: server connection is not encrypted");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // With nothing to run there is nothing to refuse.
  EXPECT_FALSE(runPostIssueScript("  ", "/tmp", ScriptOrigin::Untrusted, kDefaultLimits).error.has_value());
}

TEST(ScriptRunnerFromSettings, OnlySystemdRunPicksTheUnitRoute) {
  const struct {
    std::string_view runner, agentUnit, runtimeDirectory;
    bool wantUnit;
    std::string wantAgentUnit, wantFolder;
  } cases[] = {
      {"", "", "", false, "", ""},
      {"bash", "x.service", "/run/x", false, "", ""},
      {"Systemd-Run", "", "/run/x", false, "", ""},
      {"systemd-run", "", "/run/tolv-agent", true, "tolv-agent.service", "/run/tolv-agent"},
      {"systemd-run", "tolv-agent@b.service", "/run/a:/run/b", true, "tolv-agent@b.service", "/run/a"},
      {"systemd-run", "", "", true, "tolv-agent.service", ""},
  };
  for (const auto& c : cases) {
    const ScriptRunner got = scriptRunnerFromSettings(c.runner, c.agentUnit, c.runtimeDirectory);
    EXPECT_EQ(got.transientUnit, c.wantUnit) << c.runner;
    EXPECT_EQ(got.agentUnit, c.wantAgentUnit) << c.runner;
    EXPECT_EQ(got.scriptFolder, c.wantFolder) << c.runner;
  }
}

TEST(TransientUnitArgs, TiesTheUnitToTheAgentAndPassesNoSecret) {
  const std::vector<std::string> head = {
      "--wait", "--pipe", "--collect", "--quiet", "--service-type=exec",
      "--description=tolv-agent post-issue script"};
  const struct {
    std::string scriptPath, certDir, agentUnit;
    std::chrono::milliseconds unitTimeLimit;
    std::vector<std::string> wantTail;
  } cases[] = {
      {"/run/tolv-agent/post-issue-script", "/etc/tolv/synced-certs", "tolv-agent.service",
       std::chrono::milliseconds(605000),
       {"--property=RuntimeMaxSec=605000ms", "--property=PartOf=tolv-agent.service",
        "--property=Before=tolv-agent.service", "--setenv=TOLV_SYNCED_CERTS_DIR=/etc/tolv/synced-certs", "bash",
        "-c", "eval \"$$(< '/run/tolv-agent/post-issue-script')\"", "bash"}},
      // PID 1 would expand $x in the command line; the shell would end the quote at '.
      {"/run/it's $x/s", "/srv/certs $HOME", "tolv-agent@b.service", std::chrono::milliseconds(5300),
       {"--property=RuntimeMaxSec=5300ms", "--property=PartOf=tolv-agent@b.service",
        "--property=Before=tolv-agent@b.service", "--setenv=TOLV_SYNCED_CERTS_DIR=/srv/certs $HOME", "bash", "-c",
        "eval \"$$(< '/run/it'\\''s $$x/s')\"", "bash"}},
      // The agent is stopping: tied to nothing, so it is not queued behind the stop.
      {"/run/tolv-agent/post-issue-script", "/certs", "", std::chrono::milliseconds(65000),
       {"--property=RuntimeMaxSec=65000ms", "--setenv=TOLV_SYNCED_CERTS_DIR=/certs", "bash", "-c",
        "eval \"$$(< '/run/tolv-agent/post-issue-script')\"", "bash"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = head;
    want.insert(want.end(), c.wantTail.begin(), c.wantTail.end());
    EXPECT_EQ(transientUnitArgs(c.scriptPath, c.certDir, c.agentUnit, c.unitTimeLimit), want) << c.agentUnit;
  }
}

// PID 1's part done by hand ("$$" back to "$"): the command runs the saved
// text as bash -c runs it, whatever the path and the text hold.
TEST_F(PostIssueScript, TransientUnitCommandRunsTheSavedTextAsBashWould) {
  const std::string folder = path("it's $HOME");
  std::filesystem::create_directory(folder);
  const std::string script = "printf '%s|' \"$0\" \"$#\" 'a$b' \"${TOLV_SYNCED_CERTS_DIR}\"; exit 7\n";
  {
    FILE* f = std::fopen((folder + "/s").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::vector<std::string> args = transientUnitArgs(folder + "/s", "/certs", "a.service",
                                                          std::chrono::milliseconds(1000));
  std::string command = args[args.size() - 2];
  for (auto at = command.find("$$"); at != std::string::npos; at = command.find("$$", at + 1)) command.erase(at, 1);
  const ScopedEnv env(EnvValues{{"TOLV_SYNCED_CERTS_DIR", "/certs"}});
  const RunResult viaFile = runTool("bash", {"-c", command, args.back()});
  const RunResult direct = runTool("bash", {"-c", script});
  EXPECT_EQ(viaFile.output, "bash|0|a$b|/certs|");
  EXPECT_EQ(viaFile.output, direct.output);
  ASSERT_TRUE(viaFile.error.has_value());
  EXPECT_EQ(viaFile.error->message, "exit status 7");
}

}  // namespace
}  // namespace tolv
