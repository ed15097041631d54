// last lines and their dates (under a fixed TZ), the boot/login split with its
// limit, and the last runs themselves against fake tools on PATH.
#include "hoststate/history.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "emulation.h"
#include "fake_replies.h"
#include "local_zone.h"
#include "scoped_env.h"
#include "util/text.h"

namespace tolv {
namespace {

std::string show(const std::optional<UtcTime>& t) {
  if (!t) return "none";
  const std::time_t seconds = static_cast<std::time_t>(t->seconds);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// A parsed line as "kind|tty|remoteHost|start|end|status|duration".
std::string show(const LastLine& l) {
  return l.kind + "|" + l.tty + "|" + l.remoteHost + "|" + show(l.startedAt) + "|" + show(l.endedAt) + "|" +
         l.status + "|" + l.duration;
}

// A date as the end date of a login line reads it: the same reader as the
// start date, without the case-exact search that finds the start.
std::optional<UtcTime> timeOf(std::string_view text) {
  const std::optional<LastLine> line = parseLastLine("u pts/0 Mon Feb 12 10:01:30 2024 - " + std::string(text));
  return line ? line->endedAt : std::nullopt;
}

using ParseLastLine = LocalZone;

TEST_F(ParseLastLine, ReadsTheColumnsAroundTheDate) {
  const struct {
    std::string line, want;
  } cases[] = {
      {"reboot   system boot  6.1.0-18-amd64   Mon Feb 12 10:01:30 2024   still running",
       "reboot|system|boot 6.1.0-18-amd64|2024-02-12 10:01:30|none|still running|"},
      {"shutdown system down  6.1.0-18-amd64   Mon Feb 12 10:00:01 2024 - Mon Feb 12 10:01:30 2024  (00:01)",
       "shutdown|system|down 6.1.0-18-amd64|2024-02-12 10:00:01|2024-02-12 10:01:30|completed|00:01"},
      {"alice    pts/0        192.0.2.10       Tue Feb 13 08:15:02 2024 - Tue Feb 13 09:20:45 2024  (01:05)",
       "alice|pts/0|192.0.2.10|2024-02-13 08:15:02|2024-02-13 09:20:45|completed|01:05"},
      {"bob      tty1         Tue Feb 13 08:15:02 2024   still logged in",
       "bob|tty1||2024-02-13 08:15:02|none|still logged in|"},
      {"carol Wed Feb 14 1:02:03 2024 - Wed Feb 14 2:00:00 2024 (00:57)",
       "carol|||2024-02-14 01:02:03|2024-02-14 02:00:00|completed|00:57"},
      {"Mon Feb 12 10:01:30 2024 x", "Mon|||2024-02-12 10:01:30|none|completed|"},
      {"dave pts/1 Mon Feb 12 10:01:30 2024", "dave|pts/1||2024-02-12 10:01:30|none|completed|"},
      // The weekday is not checked against the date (1 Sep 2024 was a Sunday).
      {"a b Sat Sep 1 00:00:00 2024", "a|b||2024-09-01 00:00:00|none|completed|"},
      // A "-" with fewer than five tokens after it is no end date.
      {"reboot system boot 6.1 Mon Feb 12 10:01:30 2024 - crash (00:10)",
       "reboot|system|boot 6.1|2024-02-12 10:01:30|none|crash|00:10"},
      {"erin pts/2 Mon Feb 12 10:01:30 2024 - down (1+02:03)",
       "erin|pts/2||2024-02-12 10:01:30|none|completed|1+02:03"},
      // Only the first usable "-" is tried, even when a later one would parse.
      {"fred pts/3 Mon Feb 12 10:01:30 2024 - a b c d e - Mon Feb 12 11:00:00 2024",
       "fred|pts/3||2024-02-12 10:01:30|none|completed|"},
      // The end date is read without regard to case, unlike the start.
      {"gina pts/4 Mon Feb 12 10:01:30 2024 - mon FEB 12 11:00:00 2024 (00:58)",
       "gina|pts/4||2024-02-12 10:01:30|2024-02-12 11:00:00|completed|00:58"},
      {"hal pts/5 Mon Feb 12 10:01:30 2024 - Mon Feb 30 11:00:00 2024 (00:58)",
       "hal|pts/5||2024-02-12 10:01:30|none|completed|00:58"},
      {"ivy pts/6 Mon Feb 12 10:01:30 2024 gone - no logout", "ivy|pts/6||2024-02-12 10:01:30|none|completed|"},
  };
  for (const auto& c : cases) {
    const std::optional<LastLine> got = parseLastLine(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(show(*got), c.want) << c.line;
    EXPECT_EQ(got->sourceLine, std::string(trimSpace(c.line)));
  }
}

TEST_F(ParseLastLine, SkipsLinesWithoutAStartDate) {
  const char* lines[] = {
      "",
      "   \t",
      "wtmp begins Thu Feb  1 00:00:01 2024",
      "wtmpdb begins Thu Dec 10 08:00:00 2026",
      "  btmp begins Thu Feb  1 00:00:01 2024",
      "Mon Feb 12 10:01:30 2024",                         // five tokens
      "alice pts/0 host Mon Feb 12 10:01:30",            // no year after the month's three tokens
      "alice pts/0 mon feb 12 10:01:30 2024",            // lower-case names do not start a date
      "alice pts/0 mon Feb 12 10:01:30 2024",
      "alice pts/0 Mon FEB 12 10:01:30 2024",
      "alice pts/0 Mon Sept 12 10:01:30 2024",
      "alice pts/0 Feb Mon 12 10:01:30 2024",
      "alice pts/0 Fri Feb 30 10:01:30 2024 - Mon Feb 12 11:00:00 2024",  // no other position tried
      "alice pts/0 Mon Feb 12 10:01 2024 still logged in",
  };
  for (const char* line : lines) EXPECT_FALSE(parseLastLine(line)) << line;
}

TEST_F(ParseLastLine, ConvertsTheLocalZoneToUtc) {
  useZone("TEST-1");  // one hour ahead of UTC
  const std::optional<LastLine> got =
      parseLastLine("reboot system boot 6.1.0-18-amd64 Mon Feb 12 10:01:30 2024 - Mon Feb 12 10:30:00 2024");
  ASSERT_TRUE(got);
  EXPECT_EQ(show(got->startedAt), "2024-02-12 09:01:30");
  EXPECT_EQ(show(got->endedAt), "2024-02-12 09:30:00");

  // A summer date is read in summer time, a winter date in standard time.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(show(timeOf("Mon Jul 1 12:00:00 2024")), "2024-07-01 10:00:00");
  EXPECT_EQ(show(timeOf("Mon Jan 1 12:00:00 2024")), "2024-01-01 11:00:00");
}

using ParseLastTime = LocalZone;

TEST_F(ParseLastTime, AcceptsOnlyDatesThatExist) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"Mon Feb 12 10:01:30 2024", "2024-02-12 10:01:30"},
      {"Fri Feb 12 10:01:30 2024", "2024-02-12 10:01:30"},  // the weekday is not checked
      {"thu FEB 29 0:00:00 2024", "2024-02-29 00:00:00"},
      {"Tue Feb 29 00:00:00 2000", "2000-02-29 00:00:00"},
      {"Wed Feb 29 00:00:00 2023", "none"},
      {"Thu Feb 29 00:00:00 1900", "none"},
      {"Tue Dec 31 23:59:59 2024", "2024-12-31 23:59:59"},
      {"Tue Apr 31 12:00:00 2024", "none"},
      {"Tue Apr 0 12:00:00 2024", "none"},
      {"Tue Apr 01 12:00:00 2024", "2024-04-01 12:00:00"},
      {"Tue Apr 100 12:00:00 2024", "none"},
      {"Tue Sept 1 12:00:00 2024", "none"},
      {"Tues Apr 1 12:00:00 2024", "none"},
      {"Xyz Apr 1 12:00:00 2024", "none"},
      {"Tue Apr 1 24:00:00 2024", "none"},
      {"Tue Apr 1 12:60:00 2024", "none"},
      {"Tue Apr 1 12:00:60 2024", "none"},
      {"Tue Apr 1 12:0:00 2024", "none"},
      {"Tue Apr 1 12:00:0 2024", "none"},
      {"Tue Apr 1 123:00:00 2024", "none"},
      {"Tue Apr 1 12:00 2024", "none"},
      {"Tue Apr 1 12:00:00:00 2024", "none"},
      {"Tue Apr 1 +2:00:00 2024", "none"},
      {"Tue Apr 1 12:00:00 24", "none"},
      {"Tue Apr 1 12:00:00 02024", "none"},
      {"Tue Apr 1a 12:00:00 2024", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(timeOf(c.text)), c.want) << c.text;
}

TEST_F(ParseLastTime, RefusesDatesThatLeaveYears0To9999InUtc) {
  // Such a time could not be sent, and one line would sink every report.
  EXPECT_EQ(timeOf("Sat Jan 1 00:00:00 0000")->seconds, -62167219200);
  EXPECT_EQ(timeOf("Fri Dec 31 23:59:59 9999")->seconds, 253402300799);
  useZone("AHEAD-1");
  EXPECT_FALSE(timeOf("Sat Jan 1 00:30:00 0000"));
  EXPECT_TRUE(timeOf("Fri Dec 31 23:30:00 9999"));
  useZone("BEHIND+1");
  EXPECT_FALSE(timeOf("Fri Dec 31 23:30:00 9999"));
}

TEST_F(ParseLastTime, NeedsFiveTokens) {
  EXPECT_EQ(show(timeOf("Mon Feb 12 11:00:00 2024")), "2024-02-12 11:00:00");
  EXPECT_FALSE(timeOf("Mon Feb 12 11:00:00"));
  EXPECT_FALSE(timeOf(""));
}

TEST_F(ParseLastLine, TakesTheLeftmostNonEmptyGroupAsDuration) {
  const struct {
    std::string rest, want;
  } cases[] = {
      {"", ""},           {"(00:01)", "00:01"}, {"- (1+02:03)", "1+02:03"}, {"()", ""},
      {"() (x)", "x"},    {"(a(b)", "a(b"},     {"(a", ""},                 {"a)", ""},
      {"(x) (y)", "x"},   {")(z)", "z"},        {"(( ))", "( "},
  };
  for (const auto& c : cases) {
    const std::optional<LastLine> line = parseLastLine("u pts/0 Mon Feb 12 10:01:30 2024 " + c.rest);
    ASSERT_TRUE(line) << c.rest;
    EXPECT_EQ(line->duration, c.want) << c.rest;
  }
}

using HistoryFromOutput = LocalZone;

const std::string kMixedOutput =
    "alice    pts/0        192.0.2.10       Tue Feb 13 08:15:02 2024 - Tue Feb 13 09:20:45 2024  (01:05)\n"
    "shutdown system down  6.1.0-18-amd64   Mon Feb 12 10:00:01 2024 - Mon Feb 12 10:01:30 2024  (00:01)\n"
    "reboot   system boot  6.1.0-18-amd64   Mon Feb 12 10:01:30 2024   still running\n"
    "Reboot   system boot  6.1.0-18-amd64   Mon Feb 12 09:01:30 2024   still running\n"
    "bob      tty1                          Mon Feb 12 07:00:00 2024 - crash (00:10)\n"
    "\n"
    "wtmp begins Thu Feb  1 00:00:01 2024\n";

TEST_F(HistoryFromOutput, SplitsBootRecordsFromLogins) {
  const std::vector<BootHistoryEvent> boots = bootHistoryFromOutput(kMixedOutput);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].EventType, "shutdown");
  EXPECT_EQ(show(boots[0].StartedAt), "2024-02-12 10:00:01");
  EXPECT_EQ(show(boots[0].EndedAt), "2024-02-12 10:01:30");
  EXPECT_EQ(boots[0].Status, "completed");
  EXPECT_EQ(boots[0].Duration, "00:01");
  EXPECT_EQ(boots[0].SourceLine,
            "shutdown system down  6.1.0-18-amd64   Mon Feb 12 10:00:01 2024 - Mon Feb 12 10:01:30 2024  (00:01)");
  EXPECT_EQ(boots[1].EventType, "reboot");
  EXPECT_EQ(boots[1].Status, "still running");

  const std::vector<LoginHistoryItem> logins = loginHistoryFromOutput(kMixedOutput);
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].User, "alice");
  EXPECT_EQ(logins[0].TTY, "pts/0");
  EXPECT_EQ(logins[0].RemoteHost, "192.0.2.10");
  EXPECT_EQ(show(logins[0].StartedAt), "2024-02-13 08:15:02");
  EXPECT_EQ(show(logins[0].EndedAt), "2024-02-13 09:20:45");
  EXPECT_EQ(logins[0].Status, "completed");
  EXPECT_EQ(logins[0].Duration, "01:05");
  EXPECT_EQ(logins[1].User, "Reboot");  // only the exact kinds are boot records
  EXPECT_EQ(logins[2].User, "bob");
  EXPECT_EQ(logins[2].RemoteHost, "");
  EXPECT_EQ(logins[2].Status, "crash");
  EXPECT_EQ(logins[2].SourceLine, "bob      tty1                          Mon Feb 12 07:00:00 2024 - crash (00:10)");
}

TEST_F(HistoryFromOutput, CountsASoftRebootAsNeitherBootNorLogin) {
  const std::string output =
      "s-reboot system boot  6.12.57+deb13-am Thu Dec 10 09:00:00 2026 - still running\n"
      "soft-reboot system boot 6.12.57+deb13-amd64 Thu Dec 10 09:00:00 2026 - still running\n"
      "reboot   system boot  6.12.57+deb13-am Thu Dec 10 08:00:00 2026 - still running\n"
      "root     pts/0        192.0.2.10       Thu Dec 10 08:05:00 2026 - still logged in\n"
      "\n"
      "wtmpdb begins Thu Dec 10 08:00:00 2026\n";
  const std::vector<BootHistoryEvent> boots = bootHistoryFromOutput(output);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].EventType, "reboot");
  EXPECT_EQ(boots[0].Status, "still running");
  const std::vector<LoginHistoryItem> logins = loginHistoryFromOutput(output);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].User, "root");
  EXPECT_EQ(logins[0].Status, "still logged in");
}

// wtmpdb's last on a booted Debian 13 (in a container, so the boots carry the
// host kernel's boot time): a login through runuser, a reboot, then a soft reboot.
const std::string kWtmpdbBoots =
    "reboot   system boot  6.18.44-fc-v2771 Thu Dec 17 03:53:07 2026 - Thu Dec 17 04:10:49 2026  (00:17)\n"
    "reboot   system boot  6.18.44-fc-v2771 Thu Dec 17 03:53:07 2026 - Thu Dec 17 04:10:50 2026  (00:17)\n"
    "shutdown system down  6.18.44-fc-v2771 Thu Dec 17 04:10:50 2026 - Thu Dec 17 03:53:07 2026 (213503982+07:44)\n"
    "\n"
    "wtmpdb begins Thu Dec 17 03:53:07 2026\n";
const std::string kWtmpdbLogins =
    "s-reboot system boot  6.18.44-fc-v2771 Thu Dec 17 04:10:50 2026 - still running            \n"
    "root                                   Thu Dec 17 04:10:49 2026 - Thu Dec 17 04:10:49 2026  (00:00)\n"
    "reboot   system boot  6.18.44-fc-v2771 Thu Dec 17 03:53:07 2026 - Thu Dec 17 04:10:49 2026  (00:17)\n"
    "reboot   system boot  6.18.44-fc-v2771 Thu Dec 17 03:53:07 2026 - Thu Dec 17 04:10:50 2026  (00:17)\n"
    "\n"
    "wtmpdb begins Thu Dec 17 03:53:07 2026\n";

TEST_F(HistoryFromOutput, ReadsWtmpdbsLast) {
  const std::vector<BootHistoryEvent> boots = bootHistoryFromOutput(kWtmpdbBoots);
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(boots[0].EventType, "reboot");
  EXPECT_EQ(show(boots[0].StartedAt), "2026-12-17 03:53:07");
  EXPECT_EQ(show(boots[0].EndedAt), "2026-12-17 04:10:49");
  EXPECT_EQ(boots[0].Duration, "00:17");
  EXPECT_EQ(boots[2].EventType, "shutdown");
  EXPECT_EQ(boots[2].Duration, "213503982+07:44");  // as wtmpdb printed it
  EXPECT_TRUE(loginHistoryFromOutput(kWtmpdbBoots).empty());

  const std::vector<LoginHistoryItem> logins = loginHistoryFromOutput(kWtmpdbLogins);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].User, "root");
  EXPECT_EQ(logins[0].TTY, "");
  EXPECT_EQ(logins[0].RemoteHost, "");
  EXPECT_EQ(show(logins[0].EndedAt), "2026-12-17 04:10:49");
  EXPECT_EQ(logins[0].Status, "completed");
  EXPECT_EQ(bootHistoryFromOutput(kWtmpdbLogins).size(), 2u);
}

TEST_F(HistoryFromOutput, KeepsTheFirstTwentyQualifyingLines) {
  std::string output;
  for (int i = 1; i <= 25; ++i) {
    output += "reboot system boot 6.1 Mon Feb 12 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
              " 2024 still running\n";
    output += "user" + std::to_string(i) + " pts/0 Mon Feb 12 10:00:00 2024 still logged in\n";
  }
  const std::vector<BootHistoryEvent> boots = bootHistoryFromOutput(output);
  ASSERT_EQ(boots.size(), kHistoryLimit);
  EXPECT_EQ(show(boots.front().StartedAt), "2024-02-12 10:00:01");
  EXPECT_EQ(show(boots.back().StartedAt), "2024-02-12 10:00:20");
  const std::vector<LoginHistoryItem> logins = loginHistoryFromOutput(output);
  ASSERT_EQ(logins.size(), kHistoryLimit);
  EXPECT_EQ(logins.front().User, "user1");
  EXPECT_EQ(logins.back().User, "user20");
}

TEST_F(HistoryFromOutput, IsEmptyWhenNothingQualifies) {
  EXPECT_TRUE(bootHistoryFromOutput("").empty());
  EXPECT_TRUE(bootHistoryFromOutput("alice pts/0 Mon Feb 12 10:00:00 2024 still logged in\n").empty());
  EXPECT_TRUE(loginHistoryFromOutput("reboot system boot 6.1 Mon Feb 12 10:00:00 2024 still running\n").empty());
}

using HistoryRuns = LocalZone;

TEST_F(HistoryRuns, HandEachRunOfLastToItsParser) {
  FakeTools tools;
  addReplyingTool(tools, "last", {{"-x", "reboot system boot 6.1 Mon Feb 12 10:00:00 2024 still running\n"},
                         {"-F", "alice pts/0 Mon Feb 12 10:00:00 2024 still logged in\n"}});
  const auto boots = bootHistory(kToolLimit);
  const auto logins = loginHistory(kToolLimit);
  ASSERT_TRUE(boots);
  ASSERT_EQ(boots->size(), 1u);
  EXPECT_EQ((*boots)[0].EventType, "reboot");
  ASSERT_TRUE(logins);
  ASSERT_EQ(logins->size(), 1u);
  EXPECT_EQ((*logins)[0].User, "alice");
}

TEST_F(HistoryRuns, AreAbsentWhenLastFailsOrIsMissing) {
  {
    FakeTools tools;
    const auto boots = bootHistory(kToolLimit);
    ASSERT_FALSE(boots.has_value());
    // qemu-user loses the exec error of a spawned child; only exit status 127 arrives.
    if (!runningUnderEmulation()) {
      EXPECT_EQ(boots.error().message, "exec last: executable file not found in $PATH");
    }
    EXPECT_FALSE(loginHistory(kToolLimit).has_value());
  }
  FakeTools tools;
  const std::string line = "reboot system boot 6.1 Mon Feb 12 10:00:00 2024 still running\n";
  addReplyingTool(tools, "last", {{"-x", line, 1}, {"-F", "", 0}});
  EXPECT_FALSE(bootHistory(kToolLimit).has_value());
  const auto logins = loginHistory(kToolLimit);
  ASSERT_TRUE(logins);  // an empty run is a list, not an absent one
  EXPECT_TRUE(logins->empty());
}

TEST_F(HistoryRuns, LastFailureGivesLastsOwnWords) {
  const struct {
    std::string body;  // the fake last's script
    std::optional<std::string> want;
  } cases[] = {
      // wtmpdb's last before its database exists (Debian 13), error on stderr.
      {"echo 'open_database_ro: Cannot open database (/var/log/wtmp.db): unable to open database file' >&2\n"
       "exit 1\n",
       "exit status 1: open_database_ro: Cannot open database (/var/log/wtmp.db): unable to open database file"},
      // What it printed before the error is not the reason.
      {"echo 'alice pts/0 Mon Feb 12 10:00:00 2024 still logged in'\nprintf ' last: read error \\n\\n' >&2\nexit 2\n",
       "exit status 2: last: read error"},
      {"exit 3\n", "exit status 3"},
      {"echo 'reboot system boot 6.1 Mon Feb 12 10:00:00 2024 still running'\nexit 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("last", "[ \"$*\" = '-F -n 40' ] || exit 99\n" + c.body);
    EXPECT_EQ(lastFailure(kToolLimit), c.want) << c.body;
  }
}

TEST_F(HistoryRuns, GiveUpOnALastThatNeverEnds) {
  FakeTools tools;
  // The hung run costs the bound; the other must end well inside it, also on a loaded machine.
  const std::chrono::milliseconds toolLimit{2000};
  addReplyingTool(tools, "last", {{"-x", "", 0, true}, {"-F", "alice pts/0 Mon Feb 12 10:00:00 2024 still logged in\n"}});
  EXPECT_FALSE(bootHistory(toolLimit).has_value());
  ASSERT_TRUE(loginHistory(toolLimit).has_value());
}

}  // namespace
}  // namespace tolv
