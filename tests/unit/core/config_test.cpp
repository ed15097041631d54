// Settings from the environment file and the process environment: the file's
// line rules, the strict integer grammar and the defaults and bounds of Config.
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "scratch_dir.h"
#include "stderr_capture.h"

namespace tolv {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(LoadEnvFile, AppliesTheLineRules) {
  const struct {
    const char* name;
    std::string file;
    EnvValues before;  // process environment before the file is read
    EnvValues want;    // afterwards; keys here are cleaned up too
  } cases[] = {
      {"crlf line ends", "T_A=one\r\nT_B=two\r\n", {}, {{"T_A", "one"}, {"T_B", "two"}}},
      {"last line without line feed", "T_A=one\nT_B=two", {}, {{"T_A", "one"}, {"T_B", "two"}}},
      {"unicode white space around the line", "\xC2\xA0 T_A=v\t\xE3\x80\x80\n", {}, {{"T_A", "v"}}},
      {"quotes",
       "T_A=\"x=y\"\nT_B='mixed\"\nT_C=\"  in  \"\nT_D=\"'\"nested'\"'\nT_E=a'b\"c\nT_F=\"\"\n",
       {},
       {{"T_A", "x=y"}, {"T_B", "mixed"}, {"T_C", "  in  "}, {"T_D", "nested"}, {"T_E", "a'b\"c"},
        {"T_F", ""}}},
      {"hash only comments at line start",
       "# T_A=1\n   # T_B=2\nT_C=v # note\nT_D=a#b\n",
       {},
       {{"T_A", std::nullopt}, {"T_B", std::nullopt}, {"T_C", "v # note"}, {"T_D", "a#b"}}},
      {"blanks around equals name another variable", "T_A = v\n", {},
       {{"T_A", std::nullopt}, {"T_A ", " v"}}},
      {"export keyword is part of the name", "export T_A=v\n", {},
       {{"T_A", std::nullopt}, {"export T_A", "v"}}},
      {"no equals sign or empty key", "T_A\n=v\nT_B==x\n", {},
       {{"T_A", std::nullopt}, {"T_B", "=x"}}},
      {"first non-empty value wins", "T_A=first\nT_A=second\nT_B=\nT_B=later\nT_B=last\n", {},
       {{"T_A", "first"}, {"T_B", "later"}}},
      {"empty value sets the variable", "T_A=\n", {}, {{"T_A", ""}}},
      {"non-empty process value wins, empty one is replaced", "T_A=file\nT_B=file\n",
       {{"T_A", "process"}, {"T_B", ""}}, {{"T_A", "process"}, {"T_B", "file"}}},
      {"NUL byte makes the line unsettable", std::string("T_A=a\0b\nT_B=ok\n", 15), {},
       {{"T_A", std::nullopt}, {"T_B", "ok"}}},
  };
  const ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("config.env", c.file);
    const ScopedEnv scope(c.before, c.want);
    loadEnvFile(dir.path("config.env"));
    for (const auto& [key, value] : c.want) EXPECT_EQ(envValue(key), value) << "key " << key;
  }
}

TEST(LoadEnvFile, MissingFileChangesNothing) {
  const ScopedEnv scope(EnvValues{{"T_A", "keep"}});
  loadEnvFile("/nonexistent/tolv/config.env");
  EXPECT_EQ(envValue("T_A"), "keep");
}

TEST(LoadEnvFile, ReadsOnlyARegularFileOfAtMostOneMebibyte) {
  const ScratchDir dir;
  const std::string setting = "T_KIND=set\n";
  // Exactly at the bound, the setting in its last line still counts.
  const std::string comment = std::string((1 << 20) - setting.size() - 1, '#') + "\n";
  dir.write("full.env", comment + setting);
  dir.write("over.env", "#" + comment + setting);
  dir.write("plain.env", setting);
  ASSERT_EQ(::symlink(dir.path("plain.env").c_str(), dir.path("link.env").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.path("zero.env").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo.env").c_str(), 0600), 0);  // nobody ever writes to it
  const struct {
    const char* file;
    bool applied;
    std::string logged;  // after "Skipping environment file PATH"
  } cases[] = {
      {"full.env", true, ""},
      {"plain.env", true, ""},
      {"link.env", true, ""},
      {"over.env", false, ": larger than 1 MiB\n"},
      {"zero.env", false, ": not a regular file\n"},
      {"fifo.env", false, ": not a regular file\n"},
      {"", false, ": not a regular file\n"},  // the directory
  };
  for (const auto& c : cases) {
    const ScopedEnv scope(EnvValues{{"T_KIND", std::nullopt}});
    StderrCapture capture;
    loadEnvFile(dir.path(c.file));
    const std::string want = c.logged.empty() ? "" : "Skipping environment file " + dir.path(c.file) + c.logged;
    EXPECT_EQ(capture.message(), want) << c.file;
    EXPECT_EQ(envValue("T_KIND"), c.applied ? std::optional<std::string>("set") : std::nullopt) << c.file;
  }
}

TEST(Int64EnvOr, AcceptsOnlySignAndDigitsThatFitInt64) {
  const struct {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {std::nullopt, 5}, {"", 5},     {"7", 7},     {"+7", 7},    {"-3", -3},   {"007", 7},
      {"-0", 0},         {" 7", 5},   {"7 ", 5},    {"7s", 5},    {"7.0", 5},   {"1e3", 5},
      {"1_000", 5},      {"+", 5},    {"-", 5},     {"+-1", 5},   {"--1", 5},   {"0x10", 5},
      {"\xD9\xA3", 5},  // Arabic-Indic digit three
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 5},
      {"-9223372036854775809", 5},
  };
  for (const auto& c : cases) {
    const ScopedEnv scope(EnvValues{{"T_INT", c.value}});
    EXPECT_EQ(int64EnvOr("T_INT", 5), c.want) << c.value.value_or("<unset>");
  }
}

// The required pair set, every optional setting unset: the defaults apply.
const EnvValues kBaseSettings = {
    {"TOLV_URL", " not parsed here/ "},           {"REPORTING_KEY", " k "},
    {"HEARTBEAT_INTERVAL_SECONDS", std::nullopt}, {"CURRENT_STATE_INTERVAL_SECONDS", std::nullopt},
    {"CERT_SYNC_INTERVAL_SECONDS", std::nullopt}, {"CERT_SYNC_INTERVAL_HOURS", std::nullopt},
    {"CERT_SYNC_DIR", std::nullopt},
};

TEST(LoadConfig, AppliesDefaultsAndBounds) {
  const struct {
    EnvValues values;
    nanoseconds heartbeat, current, certSync;
    std::string dir;
  } cases[] = {
      {{}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "0"}}, seconds(0), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "-3"}}, seconds(-3), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "+007"}}, seconds(7), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "9223372037"}}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"HEARTBEAT_INTERVAL_SECONDS", "-9223372036"}}, seconds(-9223372036), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CURRENT_STATE_INTERVAL_SECONDS", "3"}}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CURRENT_STATE_INTERVAL_SECONDS", "-1"}}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CURRENT_STATE_INTERVAL_SECONDS", "25"}}, seconds(5), seconds(25), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CURRENT_STATE_INTERVAL_SECONDS", "9223372037"}}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CERT_SYNC_INTERVAL_HOURS", "2"}}, seconds(5), seconds(10), hours(2), "/etc/tolv/synced-certs"},
      {{{"CERT_SYNC_DIR", ""}}, seconds(5), seconds(10), seconds(30), "/etc/tolv/synced-certs"},
      {{{"CERT_SYNC_DIR", " /srv/certs"}}, seconds(5), seconds(10), seconds(30), " /srv/certs"},
  };
  for (const auto& c : cases) {
    const ScopedEnv base(kBaseSettings);
    const ScopedEnv scope(c.values);
    const std::expected<Config, Error> loaded = loadConfig();
    ASSERT_TRUE(loaded.has_value());
    const Config& cfg = *loaded;
    SCOPED_TRACE(c.values.empty() ? "defaults" : c.values.begin()->first + "=" +
                                                     c.values.begin()->second.value_or(""));
    EXPECT_EQ(cfg.TOLVURL, " not parsed here/ ");
    EXPECT_EQ(cfg.ReportingKey, " k ");
    EXPECT_EQ(cfg.HeartbeatInterval, c.heartbeat);
    EXPECT_EQ(cfg.CurrentInterval, c.current);
    EXPECT_EQ(cfg.CertSyncInterval, c.certSync);
    EXPECT_EQ(cfg.CertSyncDir, c.dir);
    EXPECT_EQ(cfg.HTTPClient, nullptr);  // built by the caller
  }
}

TEST(LoadConfig, TakesTheTimeLimitsFromTheEnvironment) {
  using std::chrono::milliseconds;
  const ScopedEnv base(kBaseSettings);
  const ScopedEnv limits(EnvValues{{"TOLV_TOOL_TIME_LIMIT_MS", "1500"},
                                   {"TOLV_SCRIPT_TIME_LIMIT_MS", "2500"},
                                   {"TOLV_SCRIPT_STOP_GRACE_MS", "x"}});
  const std::expected<Config, Error> loaded = loadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Limits.tool, milliseconds(1500));
  EXPECT_EQ(loaded->Limits.script, milliseconds(2500));
  EXPECT_EQ(loaded->Limits.scriptStopGrace, TimeLimits{}.scriptStopGrace);
}

TEST(LoadConfig, CertSyncSecondsWinThenHoursThenThirtySeconds) {
  const struct {
    std::optional<std::string> secs, hrs;
    nanoseconds want;
  } cases[] = {
      {"45", "2", seconds(45)},
      {"0", "2", hours(2)},
      {"-5", "2", hours(2)},
      {"soon", "2", hours(2)},
      {std::nullopt, "-1", seconds(30)},
      {std::nullopt, std::nullopt, seconds(30)},
      {"0", "0", seconds(30)},
      {"9223372036", std::nullopt, seconds(9223372036)},
      {"9223372037", "3", hours(3)},  // would overflow: not valid, hours decide
      {std::nullopt, "2562047", hours(2562047)},
      {std::nullopt, "2562048", seconds(30)},
  };
  for (const auto& c : cases) {
    const ScopedEnv base(kBaseSettings);
    const ScopedEnv scope(
        EnvValues{{"CERT_SYNC_INTERVAL_SECONDS", c.secs}, {"CERT_SYNC_INTERVAL_HOURS", c.hrs}});
    const std::expected<Config, Error> loaded = loadConfig();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->CertSyncInterval, c.want)
        << c.secs.value_or("<unset>") << " / " << c.hrs.value_or("<unset>");
  }
}

TEST(LoadConfig, RequiresUrlAndKeyAndLogsNothing) {
  const EnvValues cases[] = {
      {{"TOLV_URL", "http://h"}, {"REPORTING_KEY", ""}},
      {{"TOLV_URL", std::nullopt}, {"REPORTING_KEY", "k"}},
      {{"TOLV_URL", ""}, {"REPORTING_KEY", std::nullopt}},
      {{"TOLV_URL", std::nullopt}, {"REPORTING_KEY", std::nullopt}},
  };
  for (const auto& values : cases) {
    const ScopedEnv scope(values);
    StderrCapture capture;
    const std::expected<Config, Error> loaded = loadConfig();
    EXPECT_EQ(capture.message(), "");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "TOLV_URL and REPORTING_KEY are required");
  }
}

}  // namespace
}  // namespace tolv
