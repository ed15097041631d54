// Unit-listing lines, the merge of both listings and its order, and the
// systemctl runs themselves against fake tools on PATH.
#include "hoststate/systemd_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_replies.h"
#include "scoped_env.h"

namespace tolv {
namespace {

const std::string kMarker = "\xE2\x97\x8F";

// One unit as "name|type|description|load|active|sub|unit-file-state".
std::string show(const SystemdUnit& u) {
  return u.Name + "|" + u.Type + "|" + u.Description + "|" + u.LoadState + "|" + u.ActiveState + "|" +
         u.SubState + "|" + u.UnitFileState;
}

std::vector<std::string> show(const std::vector<SystemdUnit>& units) {
  std::vector<std::string> out;
  for (const SystemdUnit& u : units) out.push_back(show(u));
  return out;
}

TEST(MergeSystemdUnits, TakesFourColumnsAndTheDescriptionOfALoadedUnitsLine) {
  const struct {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {kMarker + " cron.service loaded active running Job scheduler daemon",
       "cron.service|service|Job scheduler daemon|loaded|active|running|"},
      {kMarker + "cron.service loaded active running Job", "cron.service|service|Job|loaded|active|running|"},
      {"  dev-sda1.swap\tloaded  inactive dead   Swap   on\t /dev/sda1 \r",
       "dev-sda1.swap|swap|Swap on /dev/sda1|loaded|inactive|dead|"},
      {"a.timer loaded active waiting", "a.timer|timer||loaded|active|waiting|"},
      // Non-ASCII white space separates words like a blank; other characters
      // with the same first bytes stay inside their word.
      {"x.service loaded active running Caf\xC3\xA9\xC2\xA0\xC2\xA9\xE2\x80\x8B" "2024\xE3\x80\x80\xE3\x81\x82\xE1\x9A\x80" "end",
       "x.service|service|Caf\xC3\xA9 \xC2\xA9\xE2\x80\x8B" "2024 \xE3\x81\x82 end|loaded|active|running|"},
      // The marker counts only at the very start of the raw line, and only once.
      {" " + kMarker + " cron.service loaded active running",
       kMarker + "|unit|running|cron.service|loaded|active|"},
      {kMarker + kMarker + "x.path loaded active waiting", kMarker + "x.path|path||loaded|active|waiting|"},
      {"a.service loaded active", std::nullopt},
      {kMarker + " a.service loaded active", std::nullopt},
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {kMarker, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> want = c.want ? std::vector<std::string>{*c.want} : std::vector<std::string>{};
    EXPECT_EQ(show(mergeSystemdUnits(c.line, std::nullopt)), want) << c.line;
  }
}

// "systemctl list-units --all --no-legend --no-pager --plain --type=..."
// captured on booted Debian roots (systemd 252 and 257, limited to a few
// units), while tq-oneshot (Type=oneshot, ExecStart sleeps) was starting and
// tq-reload (ExecReload sleeps) was reloading: their jobs stand in a JOB
// column that is blank on the other rows.
constexpr const char* kDebian12WithJobs =
    "-.mount              loaded active     mounted        Root Mount\n"
    "tq-oneshot.service   loaded activating start   start  TQ oneshot that stays activating\n"
    "tq-reload.service    loaded reloading  reload  reload TQ service with a slow reload\n"
    "tq-words.service     loaded active     running        start   reload words\tthat begin a description\n"
    "dbus.socket          loaded active     running        D-Bus System Message Bus Socket\n"
    "syslog.socket        loaded inactive   dead           Syslog Socket\n"
    "systemd-fsckd.socket loaded inactive   dead           fsck to fsckd communication Socket\n";
constexpr const char* kDebian13WithJobs =
    "-.mount            loaded active     mounted        Root Mount\n"
    "tq-oneshot.service loaded activating start   start  TQ oneshot that stays activating\n"
    "tq-reload.service  loaded reloading  reload  reload TQ service with a slow reload\n"
    "tq-words.service   loaded active     running        start   reload words\tthat begin a description\n"
    "dbus.socket        loaded active     running        D-Bus System Message Bus Socket\n"
    "syslog.socket      loaded inactive   dead           Syslog Socket\n";
// The same listing of units without a job has no JOB column.
constexpr const char* kDebian13WithoutJobs =
    "tq-words.service loaded active running start   reload words\tthat begin a description\n"
    "dbus.socket      loaded active running D-Bus System Message Bus Socket\n";

TEST(MergeSystemdUnits, AQueuedJobIsNoPartOfTheDescription) {
  const std::string mount = "-.mount|mount|Root Mount|loaded|active|mounted|";
  const std::string oneshot = "tq-oneshot.service|service|TQ oneshot that stays activating|loaded|activating|start|";
  const std::string reload = "tq-reload.service|service|TQ service with a slow reload|loaded|reloading|reload|";
  const std::string words = "tq-words.service|service|start reload words that begin a description|loaded|active|running|";
  const std::string dbus = "dbus.socket|socket|D-Bus System Message Bus Socket|loaded|active|running|";
  const std::string syslog = "syslog.socket|socket|Syslog Socket|loaded|inactive|dead|";
  const std::string fsckd = "systemd-fsckd.socket|socket|fsck to fsckd communication Socket|loaded|inactive|dead|";
  const struct {
    std::string listing;
    std::vector<std::string> want;
  } cases[] = {
      {kDebian12WithJobs, {mount, oneshot, reload, words, dbus, syslog, fsckd}},
      {kDebian13WithJobs, {mount, oneshot, reload, words, dbus, syslog}},
      {kDebian13WithoutJobs, {words, dbus}},
      // A job on a unit whose description is empty.
      {"a.service loaded activating start   start\n"
       "b.service loaded active     running       B\n",
       {"a.service|service||loaded|activating|start|", "b.service|service|B|loaded|active|running|"}},
      // With no row without a job to compare with, a job cannot be told from a description.
      {"a.service loaded activating start start  A\n", {"a.service|service|start A|loaded|activating|start|"}},
      // Rows that are no aligned table keep every word.
      {"a.service loaded active running  start A\n"
       "bb.service loaded active running B\n"
       "c.service loaded active running    C\n",
       {"a.service|service|start A|loaded|active|running|", "bb.service|service|B|loaded|active|running|",
        "c.service|service|C|loaded|active|running|"}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(mergeSystemdUnits(c.listing, std::nullopt)), c.want) << c.listing;
}

TEST(MergeSystemdUnits, TypeIsTheTextAfterTheLastDot) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"cron.service", "service"}, {"a.b.c", "c"},    {".mount", "mount"},
      {"noext", "unit"},           {"ends.", "unit"}, {"a.b.", "unit"},
      {"x\xC3\xA9.y\xC3\xA9", "y\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (const auto& units : {mergeSystemdUnits(c.name + " loaded active running", std::nullopt),
                              mergeSystemdUnits(std::nullopt, c.name + " enabled")}) {
      ASSERT_EQ(units.size(), 1u) << c.name;
      EXPECT_EQ(units[0].Type, c.want) << c.name;
    }
  }
  // A marker alone as the name leaves it empty.
  const auto units = mergeSystemdUnits(std::nullopt, kMarker + " enabled");
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Name, "");
  EXPECT_EQ(units[0].Type, "unit");
}

TEST(MergeSystemdUnits, JoinsBothListingsByName) {
  const std::string units =
      kMarker + " cron.service loaded active running Job scheduler daemon\n"
      "ssh.service loaded active running old description\n"
      "ssh.service loaded active running OpenBSD Secure Shell server\n"  // later line wins whole
      "only-loaded.mount loaded active mounted /srv\n"
      "short.service loaded\n"
      "\n";
  const std::string unitFiles =
      "cron.service enabled enabled\n"
      + kMarker + "ssh.service disabled\n"
      "ssh.service enabled enabled\n"  // later line overwrites the state
      "only-file.timer static -\n"
      "lonely-field\n"
      "   \n";
  EXPECT_EQ(show(mergeSystemdUnits(units, unitFiles)),
            (std::vector<std::string>{
                "only-loaded.mount|mount|/srv|loaded|active|mounted|",
                "cron.service|service|Job scheduler daemon|loaded|active|running|enabled",
                "ssh.service|service|OpenBSD Secure Shell server|loaded|active|running|enabled",
                "only-file.timer|timer|||||static",
            }));
}

TEST(MergeSystemdUnits, UsesWhicheverListingWasRead) {
  const std::string units = "a.service loaded active running A\n";
  const std::string unitFiles = "a.service enabled\nb.socket enabled\n";
  EXPECT_EQ(show(mergeSystemdUnits(std::nullopt, unitFiles)),
            (std::vector<std::string>{"a.service|service|||||enabled", "b.socket|socket|||||enabled"}));
  EXPECT_EQ(show(mergeSystemdUnits(units, std::nullopt)),
            (std::vector<std::string>{"a.service|service|A|loaded|active|running|"}));
  EXPECT_TRUE(mergeSystemdUnits(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(mergeSystemdUnits("", "").empty());
}

TEST(MergeSystemdUnits, SortsByTypeThenNameBytewise) {
  // A kMarker alone as the first field leaves an empty name, which still sorts.
  const std::string unitFiles =
      "z.timer s\nz.target s\nz.swap s\nz.socket s\nz.service s\nz.path s\nz.mount s\n"
      "z.automount s\nplain s\na.service s\nZ.service s\na-b.service s\n" + kMarker + " s\n";
  std::vector<std::string> names;
  for (const SystemdUnit& u : mergeSystemdUnits(std::nullopt, unitFiles)) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z.automount", "z.mount", "z.path", "Z.service",
                                             "a-b.service", "a.service", "z.service", "z.socket",
                                             "z.swap", "z.target", "z.timer", "", "plain"}));
}

TEST(MergeSystemdUnits, EveryRecordKeepsItsOwnFieldsWhenReordered) {
  // Names listed in a scrambled order of several types, each unit's
  // description and unit-file state naming it, so a record torn apart while
  // being put in order shows.
  const char* types[] = {"service", "socket", "timer"};  // in byte order
  std::string units, unitFiles;
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const int n = (i * 37) % 60;
    const std::string name = "u" + std::to_string(n) + "." + types[n % 3];
    units += name + " loaded active running d" + name + "\n";
    unitFiles += name + " f" + name + "\n";
  }
  for (const char* type : types) {
    std::vector<std::string> names;
    for (int n = 0; n < 60; ++n) {
      if (types[n % 3] == type) names.push_back("u" + std::to_string(n) + "." + type);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) want.push_back(name + "|" + type + "|d" + name + "|loaded|active|running|f" + name);
  }
  EXPECT_EQ(show(mergeSystemdUnits(units, unitFiles)), want);
}

TEST(SystemdUnits, MergesWhatBothListingsPrint) {
  FakeTools tools;
  addReplyingTool(tools, "systemctl", {{"list-units", "cron.service loaded active running Cron\n"},
                              {"list-unit-files", "cron.service enabled enabled\n"}});
  EXPECT_EQ(show(systemdUnits(kToolLimit)),
            (std::vector<std::string>{"cron.service|service|Cron|loaded|active|running|enabled"}));
}

TEST(SystemdUnits, DropsTheOutputOfAFailedListing) {
  const std::string unitsOut = "a.service loaded active running A\n";
  const std::string filesOut = "a.service enabled\n";
  {
    FakeTools tools;
    addReplyingTool(tools, "systemctl", {{"list-units", unitsOut, 1}, {"list-unit-files", filesOut}});
    EXPECT_EQ(show(systemdUnits(kToolLimit)), (std::vector<std::string>{"a.service|service|||||enabled"}));
  }
  {
    FakeTools tools;
    addReplyingTool(tools, "systemctl", {{"list-units", unitsOut}, {"list-unit-files", filesOut, 3}});
    EXPECT_EQ(show(systemdUnits(kToolLimit)), (std::vector<std::string>{"a.service|service|A|loaded|active|running|"}));
  }
  {
    FakeTools tools;
    addReplyingTool(tools, "systemctl", {{"list-units", unitsOut, 1}, {"list-unit-files", filesOut, 1}});
    EXPECT_TRUE(systemdUnits(kToolLimit).empty());
  }
}

TEST(SystemdUnits, GivesUpOnAListingThatNeverEnds) {
  FakeTools tools;
  // The hung run costs the bound; the other must end well inside it, also on a loaded machine.
  const std::chrono::milliseconds toolLimit{2000};
  addReplyingTool(tools, "systemctl", {{"list-units", "", 0, true}, {"list-unit-files", "a.service enabled\n"}});
  EXPECT_EQ(show(systemdUnits(toolLimit)), (std::vector<std::string>{"a.service|service|||||enabled"}));
}

TEST(SystemdUnits, IsEmptyWithoutSystemctl) {
  FakeTools tools;
  EXPECT_TRUE(systemdUnits(kToolLimit).empty());
}

TEST(MergeSystemdUnits, KeepsEachNameOnceWithItsLatestLines) {
  // Listings in systemctl's own order (by type, then name) and scrambled,
  // names in both, in one only, and twice in either: every name comes out
  // once, in order, with its last accepted unit line and last unit-file state.
  const struct {
    const char* what;
    std::string units, unitFiles;
    std::vector<std::string> want;
  } cases[] = {
      {"listed as systemctl lists, repeats side by side",
       "a.mount loaded active mounted A1\na.mount loaded active mounted A2\nb.service loaded active running B\n"
       "d.service loaded inactive dead D\n",
       "a.mount generated\nb.service enabled\nb.service disabled\nc.service static\nd.socket enabled\n",
       {"a.mount|mount|A2|loaded|active|mounted|generated", "b.service|service|B|loaded|active|running|disabled",
        "c.service|service|||||static", "d.service|service|D|loaded|inactive|dead|", "d.socket|socket|||||enabled"}},
      {"the same scrambled, repeats apart",
       "d.service loaded inactive dead D\na.mount loaded active mounted A1\nb.service loaded active running B\n"
       "a.mount loaded active mounted A2\n",
       "d.socket enabled\nb.service enabled\nc.service static\na.mount generated\nb.service disabled\n",
       {"a.mount|mount|A2|loaded|active|mounted|generated", "b.service|service|B|loaded|active|running|disabled",
        "c.service|service|||||static", "d.service|service|D|loaded|inactive|dead|", "d.socket|socket|||||enabled"}},
      {"a rejected later line leaves the earlier one",
       "a.service loaded active running A\na.service loaded active\n", "",
       {"a.service|service|A|loaded|active|running|"}},
      {"a name only in the unit files, twice", "b.timer loaded active waiting B\n",
       "a.timer enabled\nb.timer enabled\na.timer disabled\n",
       {"a.timer|timer|||||disabled", "b.timer|timer|B|loaded|active|waiting|enabled"}},
      {"systemctl's order ignores case, bytes do not",
       "a.service loaded active running a\nB.service loaded active running B\nc.service loaded active running c\n",
       "a.service enabled\nB.service static\nc.service enabled\n",
       {"B.service|service|B|loaded|active|running|static", "a.service|service|a|loaded|active|running|enabled",
        "c.service|service|c|loaded|active|running|enabled"}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(mergeSystemdUnits(c.units, c.unitFiles)), c.want) << c.what;

  // Enough scrambled repeats that a sort which lets equal names trade places shows.
  std::string units, unitFiles;
  std::vector<std::string> want;
  for (const char* version : {"old", "new"}) {
    for (int i = 0; i < 40; ++i) {
      const int n = (i * 17) % 40;
      const std::string name = "u" + std::to_string(n) + (n % 2 ? ".socket" : ".service");
      units += name + " loaded active running " + version + "\n";
      unitFiles += name + " " + version + "\n";
    }
  }
  for (const char* type : {"service", "socket"}) {
    std::vector<std::string> names;
    for (int n = 0; n < 40; ++n) {
      if ((n % 2 ? "socket" : "service") == std::string(type)) names.push_back("u" + std::to_string(n) + "." + type);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) want.push_back(name + "|" + type + "|new|loaded|active|running|new");
  }
  EXPECT_EQ(show(mergeSystemdUnits(units, unitFiles)), want);
}

}  // namespace
}  // namespace tolv
