// Disk inventory, target matching, partition walking and df parsing, with
// lsblk, df and smartctl replaced by logging scripts on PATH.
#include "metrics/disks.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"
#include "scoped_env.h"
#include "util/files.h"

namespace tolv {
namespace {

// The figures come from the second line once leading blank lines are gone, split at blanks or
// tabs; carriage returns are tolerated and a third line is ignored. A column that is no plain
// unsigned number reads as 0 instead of failing the parse. That holds for 1,000, for -5 and even
// for +5, and also for 18446744073709551616, which is 2^64 and so one more than std::uint64_t can
// hold.
TEST(ParseDfOutput, SecondLineTotalAndUsed) {
  const struct {
    std::string text;
    std::uint64_t used, total;
    // Percent is used / total * 100, and 0 when total is 0, so nothing is divided by zero. In the
    // reserved-blocks row that gives 500 / 1000 = 50, while df's own column divides by used plus
    // available, 500 / 900 = 55.6, and rounds up to 56.
    double percent;
  } cases[] = {
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda2 100000 25000 75000 25% /\n", 25000, 100000,
       25},
      // Reserved blocks: used/total, not the capacity column.
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda2 1000 500 400 56% /\n", 500, 1000, 50},
      {"\n  Filesystem 1-blocks Used Available\r\n/dev/sdb1\t200\t50\t150\r\nextra line\n", 50, 200, 25},
      {"Filesystem 1-blocks Used Available\nfs 1,000 -5 0\n", 0, 0, 0},
      {"Filesystem 1-blocks Used Available\nfs 1000 +5 0\n", 0, 1000, 0},
      {"Filesystem 1-blocks Used Available\nfs 18446744073709551616 5 0\n", 5, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = parseDfOutput(c.text);
    // Has to be fatal: the checks below dereference got, which carries an error and no figures
    // when parsing fails.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->usedBytes, c.used) << c.text;
    EXPECT_EQ(got->totalBytes, c.total) << c.text;
    EXPECT_DOUBLE_EQ(got->usagePercent, c.percent) << c.text;
  }
}

// Two messages tell the failures apart. Text without a second line is unexpected output as a
// whole, and blank lines do not count as one. A second line with too few columns is reported as
// unexpected fields: three are refused here, while the four-column rows of the test above are
// accepted, so the capacity and mount columns are not required.
TEST(ParseDfOutput, UnexpectedShapes) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "unexpected df output"},
      {"  \n \n", "unexpected df output"},
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n", "unexpected df output"},
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda2 100000 25000\n", "unexpected df fields"},
  };
  for (const auto& c : cases) {
    const auto got = parseDfOutput(c.text);
    // error() may be read only from a result without a value, so a text accepted by mistake must
    // end the test here.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

// Kernel order as lsblk prints it: sda10 after sda3, nothing sorted.
constexpr const char* kHostDocument = R"({"blockdevices": [
  {"name":"sda", "path":"/dev/sda", "type":"disk", "size":500107862016, "model":"  WDC WD5000  ",
   "serial":" WD-123 ", "tran":"sata\n", "fstype":null, "mountpoint":null, "children": [
    {"name":"sda1", "path":"/dev/sda1", "type":"part", "size":1073741824, "fstype":"vfat", "mountpoint":"/boot"},
    {"name":"sda2", "path":"/dev/sda2", "type":"part", "size":400000000000, "fstype":"ext4", "mountpoint":"/"},
    {"name":"sda3", "path":"/dev/sda3", "type":"part", "size":8589934592, "fstype":"swap", "mountpoint":"[SWAP]"},
    {"name":"sda10", "path":"/dev/sda10", "type":"part", "size":9000, "fstype":"LVM2_member", "mountpoint":null,
     "children": [{"name":"vg-data", "path":"/dev/mapper/vg-data", "type":"lvm", "size":8000, "fstype":"ext4",
                   "mountpoint":"/data"}]}]},
  {"name":"sr0", "path":"/dev/sr0", "type":"rom", "size":1073741312, "model":"DVD-ROM"},
  {"name":"sdc", "path":"/dev/sdc", "type":"disk", "size":3000, "model":null, "serial":null, "tran":"fc", "children": [
    {"name":"mpatha", "path":"/dev/mapper/mpatha", "type":"mpath", "size":3000, "children": [
      {"name":"mpatha2", "path":"/dev/mapper/mpatha2", "type":"part", "size":2000, "fstype":"xfs", "mountpoint":"/srv"},
      {"name":"mpatha1", "path":"/dev/mapper/mpatha1", "type":"part", "size":1000, "fstype":"xfs", "mountpoint":null}]}]},
  {"name":"nvme0n1", "path":"/dev/nvme0n1", "type":"disk", "size":1000204886016, "model":"Samsung SSD 980",
   "serial":"S64", "tran":"nvme"},
  {"name":"sdb", "path":"/dev/sdb", "type":"disk", "size":2000, "fstype":"ext4", "mountpoint":"/mnt/whole"},
  {"name":"loop0", "path":"/dev/loop0", "type":"loop", "size":4096, "fstype":"squashfs", "mountpoint":"/snap/core"},
  {"name":"sda1", "path":"/dev/sda1", "type":"part", "size":5},
  {"name":"ghost", "path":null, "type":"disk", "size":5}
]})";

// The last argument of every run of tool, in run order: the mount point for
// df, the device for smartctl. The argument lists themselves are pinned by
// the black-box suite.
std::vector<std::string> lastArguments(const FakeTools& tools, const std::string& tool) {
  // A logged run is the tool's name followed by each argument in brackets. For "df [/boot]" the
  // last " [" is at 2, so the argument starts at 4 and has 10 - 2 - 3 = 5 characters, which leaves
  // off the closing bracket. Searching from the end also copes with "[SWAP]", logged as "
  // [[SWAP]]", because the match needs the blank before the bracket. The run must have had at
  // least one argument.
  std::vector<std::string> found;
  for (const std::string& call : tools.calls()) {
    // The blank after the name keeps a tool whose name merely begins with the same letters from
    // matching.
    if (!call.starts_with(tool + " ")) continue;
    const std::size_t open = call.rfind(" [");
    found.push_back(call.substr(open + 2, call.size() - open - 3));
  }
  return found;
}

// The tool of every run, in run order.
std::vector<std::string> toolsRun(const FakeTools& tools) {
  std::vector<std::string> names;
  // A run logged without arguments has no blank; find then returns npos and substr keeps the whole
  // line.
  for (const std::string& call : tools.calls()) names.push_back(call.substr(0, call.find(' ')));
  return names;
}

using Names = std::vector<std::string>;

// lsblk prints the file lsblk.json; df knows a few mount points and fails on
// the rest (as it does on "[SWAP]"); /hung answers only after a minute;
// smartctl reports a healthy drive.
class DiskTools : public ::testing::Test {
 protected:
  // Installs the default host for each test. The lsblk script prints the file when it is run, so a
  // test changes the disk tree by rewriting lsblk.json alone and leaves the script as it is. Tools
  // that the scripts need themselves are called by absolute path, which works whatever PATH holds.
  void SetUp() override {
    tools.writeFile("lsblk.json", kHostDocument);
    tools.add("lsblk", "/bin/cat '" + tools.path("lsblk.json") + "'\n");
    // The mount point is expected as the second argument. Percent signs are doubled because printf
    // reads the text as its format. Mount points not named here, among them "[SWAP]", "/data" and
    // "/mnt/whole" of the host document, take the last branch and fail. The /hung branch puts its
    // sleep in the background and records that process's id, so a test can later see whether the
    // sleeper itself was ended and not just the script.
    tools.add("df",
              "case \"$2\" in\n"
              "  /boot) printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n"
              "/dev/sda1 1000 100 900 10%% /boot\\n' ;;\n"
              "  /) printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n"
              "/dev/sda2 100000 25000 75000 25%% /\\n' ;;\n"
              "  /srv) printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n"
              "/dev/mapper/mpatha2 2000 1500 500 75%% /srv\\n' ;;\n"
              "  /hung) /bin/sleep 60 & echo $! > '" + tools.path("sleeper.pid") + "'; wait\n"
              "    printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n"
              "/dev/sda2 400 200 200 50%% /hung\\n' ;;\n"
              "  *) echo \"df: $2: No such file or directory\" >&2; exit 1 ;;\n"
              "esac\n");
    // These two lines are what the tests of the SMART record rely on: the record is available and
    // its temperature is 33.
    tools.add("smartctl", "printf 'SMART Health Status: OK\\nTemperature: 33\\n'\n");
  }

  void TearDown() override {
    // The runner's bound must have ended the sleeper; never leave it behind.
    if (const int pid = sleeperPid(); pid > 0 && processRunning(pid)) ::kill(pid, SIGKILL);
  }

  // Text without a number reads as 0, which callers treat as no sleeper. TearDown's check for a
  // positive id matters beyond that, since kill with id 0 would signal the test's own process
  // group.
  int sleeperPid() const { return std::atoi(readFile(tools.path("sleeper.pid")).c_str()); }

  // Reads the state letter, which follows the command name in parentheses. The name may itself
  // hold blanks or parentheses, so the last ")" is the reliable mark: in "123 (sleep) S 1" it is
  // at 10 and the state at 12. A process in state Z has already ended and only waits to be reaped,
  // so it counts as not running, as does text without a ")".
  static bool processRunning(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }

  // GoogleTest builds a new fixture object for each test, so scripts, files and the log of runs
  // start afresh every time.
  FakeTools tools;
};

// Of the document's eight top-level entries four remain. The rom, loop and part entries have the
// wrong type, and ghost is a disk but has no path. Sorting by path moves nvme0n1 to the front,
// although lsblk prints it after sda and sdc.
TEST_F(DiskTools, InventoryListsTopLevelDisksWithPathSortedAndTrimmed) {
  const std::vector<DiskInventoryItem> items = diskInventory(kToolLimit);
  // Listing the inventory must measure nothing: a run of df or smartctl would show up here and
  // could block on a bad mount.
  EXPECT_EQ(toolsRun(tools), Names{"lsblk"});
  // Fatal, because the checks below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Path, "/dev/nvme0n1");
  EXPECT_EQ(items[1].Path, "/dev/sda");
  EXPECT_EQ(items[2].Path, "/dev/sdb");
  EXPECT_EQ(items[3].Path, "/dev/sdc");
  EXPECT_EQ(items[1].Name, "sda");
  EXPECT_EQ(items[1].Model, "WDC WD5000");
  EXPECT_EQ(items[1].Serial, "WD-123");
  EXPECT_EQ(items[1].Transport, "sata");
  EXPECT_EQ(items[1].SizeBytes, 500107862016u);
  // sdc has null for both fields in the document; null becomes an empty string and does not
  // disqualify the disk.
  EXPECT_EQ(items[3].Model, "");
  EXPECT_EQ(items[3].Serial, "");
}

// Four of these name a disk: one by path, two by name and one by a name padded with blanks. The
// partition, the by-id link and the empty string name none. The partition sda1 appears in the
// document both below sda and at the top level, and neither entry makes it a match.
const std::vector<std::string> kHostTargets = {"/dev/sda", " nvme0n1 ", "sdc",  "sda1",
                                               "/dev/disk/by-id/ata-WDC_123", "", "sdb"};

// Results follow the order of the targets, not the path order of the inventory: nvme0n1 comes
// second here because it is the second target. Targets without a match leave no placeholder
// behind.
TEST_F(DiskTools, StatsFollowTheTargetsThatNameADisk) {
  std::vector<std::string> devices;
  for (const DiskMetric& metric : diskStats(kHostTargets, kToolLimit)) devices.push_back(metric.Device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/sda", "/dev/nvme0n1", "/dev/sdc", "/dev/sdb"}));
}

// A target is trimmed and then compared with a disk's path, its name and the last element of its
// path; a target that is itself a path can also match by its own last element. So "/dev/vda" finds
// the disk at /dev/vdisk/a through the name vda, and "/dev/a" finds it through the a. Repeated
// targets are not merged: four spellings of sda give four results.
TEST_F(DiskTools, StatsMatchATargetByPathOrByNameOrLastPathElement) {
  // The last entry has an empty name and path, so blank targets, and "/dev/" with its empty last
  // element, have something they could wrongly match. The disk sdz sits below a loop device to
  // show that only top-level entries are candidates. Letter case counts, so "SDA" finds nothing.
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sda", "path":"/dev/sda", "type":"disk", "children": [
      {"name":"sda1", "path":"/dev/sda1", "type":"part"}]},
    {"name":"vda", "path":"/dev/vdisk/a", "type":"disk"},
    {"name":"nvme0n1", "path":"/dev/nvme0n1", "type":"disk"},
    {"name":"loop0", "path":"/dev/loop0", "type":"loop", "children": [
      {"name":"sdz", "path":"/dev/sdz", "type":"disk"}]},
    {"name":"", "path":"", "type":"disk"}]})");
  const struct {
    std::vector<std::string> targets;
    std::vector<std::string> want;  // measured devices in order
  } cases[] = {
      {{"/dev/sda", "sda", "  sda \t", "/dev/sda "}, {"/dev/sda", "/dev/sda", "/dev/sda", "/dev/sda"}},
      {{"nvme0n1", "vda", "a", "/dev/a", "/dev/vdisk/a", "/dev/vda"},
       {"/dev/nvme0n1", "/dev/vdisk/a", "/dev/vdisk/a", "/dev/vdisk/a", "/dev/vdisk/a", "/dev/vdisk/a"}},
      // Partitions, links, nested disks, other types and blanks match nothing.
      {{"sda1", "/dev/sda1", "/dev/disk/by-id/ata-WDC_123", "sdz", "loop0", "/dev/loop0", "", "   ", "/dev/", "SDA"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const DiskMetric& metric : diskStats(c.targets, kToolLimit)) got.push_back(metric.Device);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.targets);
  }
}

// The short key sda belongs to both disks, to the first as its name and to the second as the last
// element of its path, and the one listed later takes it. The full path "/dev/sda" belongs to the
// first disk only, and an exact path is preferred to the shared last element, so the second target
// still reaches the first disk.
TEST_F(DiskTools, StatsTakeTheLaterDiskWhereTwoShareAKey) {
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sda", "path":"/dev/sda", "type":"disk"},
    {"name":"sdx", "path":"/dev/other/sda", "type":"disk"}]})");
  std::vector<std::string> got;
  for (const DiskMetric& metric : diskStats(std::vector<std::string>{"sda", "/dev/sda"}, kToolLimit)) {
    got.push_back(metric.Device);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/dev/other/sda", "/dev/sda"}));
}

// SizeBytes is the device size from lsblk, while the used and total figures are sums over what df
// could measure, so the two need not agree.
TEST_F(DiskTools, StatsSumTheDisksPartitionsAndAddItsSmartRecord) {
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"/dev/sda"}, kToolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  const DiskMetric& sda = metrics[0];
  EXPECT_EQ(sda.Name, "sda");
  EXPECT_EQ(sda.Model, "WDC WD5000");
  EXPECT_EQ(sda.Serial, "WD-123");
  EXPECT_EQ(sda.SizeBytes, 500107862016u);
  // 100 for /boot plus 25000 for / make 25100, and 1000 plus 100000 make the total of 101000. The
  // fake df fails on the swap area and on /data, and those add nothing to either sum.
  EXPECT_EQ(sda.UsedBytes, 25100u);
  EXPECT_EQ(sda.TotalBytes, 101000u);
  // The disk's percentage is taken from the sums, here about 24.85; the mean of the partitions' 10
  // and 25 would be 17.5 and would give a tiny partition the weight of a big one.
  EXPECT_DOUBLE_EQ(sda.UsagePercent, 25100.0 / 101000.0 * 100);
  EXPECT_TRUE(sda.Smart.Available);
  EXPECT_EQ(sda.Smart.TemperatureCelsius, 33);
}

// Paths are compared byte by byte, so sda10 stands before sda2, although lsblk prints it last. A
// partition that df cannot measure keeps its place in the list with zeros. For sda10 these come
// from /data on its logical volume, where df fails.
TEST_F(DiskTools, PartitionsAreSortedByPathWithTheFiguresOfDf) {
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"/dev/sda"}, kToolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  const std::vector<PartitionUsage>& partitions = metrics[0].Partitions;
  const struct {
    std::string path, mountpoint, filesystem;
    std::uint64_t size, used, total;
    double percent;
  } want[] = {
      {"/dev/sda1", "/boot", "vfat", 1073741824, 100, 1000, 10},
      {"/dev/sda10", "", "LVM2_member", 9000, 0, 0, 0},  // the volume group on it is not listed
      {"/dev/sda2", "/", "ext4", 400000000000, 25000, 100000, 25},
      {"/dev/sda3", "[SWAP]", "swap", 8589934592, 0, 0, 0},  // df fails on it
  };
  // Fatal, since the loop indexes want by the position of each partition.
  ASSERT_EQ(partitions.size(), std::size(want));
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const PartitionUsage& got = partitions[i];
    EXPECT_EQ(got.Path, want[i].path) << i;
    // Dropping the five characters of "/dev/" leaves the name.
    EXPECT_EQ(got.Name, want[i].path.substr(5)) << i;
    EXPECT_EQ(got.Mountpoint, want[i].mountpoint) << i;
    EXPECT_EQ(got.Filesystem, want[i].filesystem) << i;
    EXPECT_EQ(got.SizeBytes, want[i].size) << i;
    EXPECT_EQ(got.UsedBytes, want[i].used) << i;
    EXPECT_EQ(got.TotalBytes, want[i].total) << i;
    EXPECT_DOUBLE_EQ(got.UsagePercent, want[i].percent) << i;
  }
}

// A partition lsblk lists twice (below two maps) stays in tree order among
// its equals while the rest is sorted around it.
TEST_F(DiskTools, PartitionsWithEqualPathsKeepTheirTreeOrder) {
  // Walking the tree depth first meets second, then third and first below the map, then fourth and
  // zero. Sorting by path brings zero and first to the front and must leave second, third, fourth
  // as they were met; a sort that lets equal keys trade places could change that. The map is
  // passed through and not listed, as it is no partition.
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sda", "path":"/dev/sda", "type":"disk", "children": [
      {"name":"second", "path":"/dev/x2", "type":"part"},
      {"name":"map", "path":"/dev/mapper/map", "type":"mpath", "children": [
        {"name":"third", "path":"/dev/x2", "type":"part"},
        {"name":"first", "path":"/dev/x1", "type":"part"}]},
      {"name":"fourth", "path":"/dev/x2", "type":"part"},
      {"name":"zero", "path":"/dev/x0", "type":"part"}]}]})");
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"sda"}, kToolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  Names names;
  for (const PartitionUsage& partition : metrics[0].Partitions) names.push_back(partition.Name);
  EXPECT_EQ(names, (Names{"zero", "first", "second", "third", "fourth"}));
}

// Both partitions are two levels below sdc, so looking only at a disk's direct children would miss
// them. They come out in path order although lsblk prints mpatha2 first. Only mpatha2 is mounted,
// so the sums are its figures alone, 1500 of 2000.
TEST_F(DiskTools, PartitionsBelowAMultipathMapAreFoundThroughIt) {
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"sdc"}, kToolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  const DiskMetric& sdc = metrics[0];
  ASSERT_EQ(sdc.Partitions.size(), 2u);
  EXPECT_EQ(sdc.Partitions[0].Path, "/dev/mapper/mpatha1");
  EXPECT_EQ(sdc.Partitions[1].Path, "/dev/mapper/mpatha2");
  EXPECT_EQ(sdc.UsedBytes, 1500u);
  EXPECT_EQ(sdc.TotalBytes, 2000u);
}

// With nothing to measure the total stays 0, and the percentage must then be 0 too and not the
// result of 0 / 0.
TEST_F(DiskTools, ADiskWithoutChildrenOrMountHasNoSpaceFigures) {
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"nvme0n1"}, kToolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_TRUE(metrics[0].Partitions.empty());
  EXPECT_EQ(metrics[0].UsedBytes, 0u);
  EXPECT_EQ(metrics[0].TotalBytes, 0u);
  EXPECT_EQ(metrics[0].UsagePercent, 0);
}

// One lsblk run serves all targets, and disks are measured one after another in target order. sda
// accounts for four df runs, nvme0n1 for none, sdc and sdb for one each, and every disk ends with
// its own smartctl.
TEST_F(DiskTools, StatsRunLsblkOnceDfPerMountedFileSystemAndSmartctlPerDisk) {
  diskStats(kHostTargets, kToolLimit);
  // Each disk's df runs come before its smartctl, in tree order: the logical
  // volume on sda10 after sda's partitions, sdb's whole-disk file system.
  EXPECT_EQ(toolsRun(tools), (Names{"lsblk", "df", "df", "df", "df", "smartctl", "smartctl", "df", "smartctl", "df",
                                    "smartctl"}));
  // Mount points are handed to df in the order lsblk prints the tree, not in the sorted order of
  // the results: /data on sda10 comes last for sda. "[SWAP]" is no real mount point, yet it is
  // tried and its failure tolerated.
  EXPECT_EQ(lastArguments(tools, "df"), (Names{"/boot", "/", "[SWAP]", "/data", "/srv", "/mnt/whole"}));
  EXPECT_EQ(lastArguments(tools, "smartctl"), (Names{"/dev/sda", "/dev/nvme0n1", "/dev/sdc", "/dev/sdb"}));
}

// Layouts as real hosts have them, in lsblk's own print form, each with the
// df figures of its file systems.

// Captured on a cloud VM (util-linux 2.38.1): the root file system made on
// the whole of vda, and an unused zram device.
constexpr const char* kWholeDisk = R"({
   "blockdevices": [
      {
         "name": "zram0",
         "path": "/dev/zram0",
         "type": "disk",
         "size": 0,
         "model": null,
         "serial": null,
         "tran": null,
         "fstype": null,
         "mountpoint": null
      },{
         "name": "vda",
         "path": "/dev/vda",
         "type": "disk",
         "size": 274877906944,
         "model": null,
         "serial": null,
         "tran": null,
         "fstype": null,
         "mountpoint": "/"
      }
   ]
}
)";

// Composed (no device mapper on the capture host): Ubuntu Server 22.04's
// default layout, EFI and /boot partitions and / on ubuntu-vg/ubuntu-lv.
constexpr const char* kUbuntuLvm = R"({
   "blockdevices": [
      {
         "name": "loop0",
         "path": "/dev/loop0",
         "type": "loop",
         "size": 67014656,
         "model": null,
         "serial": null,
         "tran": null,
         "fstype": "squashfs",
         "mountpoint": "/snap/core20/1828"
      },{
         "name": "sda",
         "path": "/dev/sda",
         "type": "disk",
         "size": 500107862016,
         "model": "Samsung SSD 870 EVO 500GB",
         "serial": "S6PXNM0T123456A",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sda1",
               "path": "/dev/sda1",
               "type": "part",
               "size": 1127219200,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "vfat",
               "mountpoint": "/boot/efi"
            },{
               "name": "sda2",
               "path": "/dev/sda2",
               "type": "part",
               "size": 2147483648,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "ext4",
               "mountpoint": "/boot"
            },{
               "name": "sda3",
               "path": "/dev/sda3",
               "type": "part",
               "size": 496831062016,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "LVM2_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "ubuntu--vg-ubuntu--lv",
                     "path": "/dev/mapper/ubuntu--vg-ubuntu--lv",
                     "type": "lvm",
                     "size": 107374182400,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "ext4",
                     "mountpoint": "/"
                  }
               ]
            }
         ]
      }
   ]
}
)";

// Composed: RHEL 9's default layout, /boot on sda1, rhel-root and rhel-swap
// on the volume group of sda2.
constexpr const char* kRhelLvm = R"({
   "blockdevices": [
      {
         "name": "sda",
         "path": "/dev/sda",
         "type": "disk",
         "size": 21474836480,
         "model": "VBOX HARDDISK",
         "serial": "VB2c1d3e4f-5a6b7c8d",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sda1",
               "path": "/dev/sda1",
               "type": "part",
               "size": 1073741824,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "xfs",
               "mountpoint": "/boot"
            },{
               "name": "sda2",
               "path": "/dev/sda2",
               "type": "part",
               "size": 20400046080,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "LVM2_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "rhel-root",
                     "path": "/dev/mapper/rhel-root",
                     "type": "lvm",
                     "size": 18249416704,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "xfs",
                     "mountpoint": "/"
                  },{
                     "name": "rhel-swap",
                     "path": "/dev/mapper/rhel-swap",
                     "type": "lvm",
                     "size": 2147483648,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "swap",
                     "mountpoint": "[SWAP]"
                  }
               ]
            }
         ]
      },{
         "name": "sr0",
         "path": "/dev/sr0",
         "type": "rom",
         "size": 1073741312,
         "model": "VBOX CD-ROM",
         "serial": "VB2-01700376",
         "tran": "ata",
         "fstype": null,
         "mountpoint": null
      }
   ]
}
)";

// Composed: an encrypted laptop install (LVM inside LUKS on nvme0n1p3) and a
// data disk with a plain LUKS mapping on its one partition.
constexpr const char* kLuks = R"({
   "blockdevices": [
      {
         "name": "sda",
         "path": "/dev/sda",
         "type": "disk",
         "size": 2000398934016,
         "model": "WDC WD20EZRZ-00Z5HB0",
         "serial": "WD-WCC4M1234567",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sda1",
               "path": "/dev/sda1",
               "type": "part",
               "size": 2000397795328,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "crypto_LUKS",
               "mountpoint": null,
               "children": [
                  {
                     "name": "luks-3f8e2a71-5b0c-4d6e-9a1f-2c7b8d9e0f12",
                     "path": "/dev/mapper/luks-3f8e2a71-5b0c-4d6e-9a1f-2c7b8d9e0f12",
                     "type": "crypt",
                     "size": 2000381018112,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "ext4",
                     "mountpoint": "/home"
                  }
               ]
            }
         ]
      },{
         "name": "nvme0n1",
         "path": "/dev/nvme0n1",
         "type": "disk",
         "size": 512110190592,
         "model": "SAMSUNG MZVLB512HBJQ-000L7",
         "serial": "S4ENNX0N123456",
         "tran": "nvme",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "nvme0n1p1",
               "path": "/dev/nvme0n1p1",
               "type": "part",
               "size": 536870912,
               "model": null,
               "serial": null,
               "tran": "nvme",
               "fstype": "vfat",
               "mountpoint": "/boot/efi"
            },{
               "name": "nvme0n1p2",
               "path": "/dev/nvme0n1p2",
               "type": "part",
               "size": 1879048192,
               "model": null,
               "serial": null,
               "tran": "nvme",
               "fstype": "ext4",
               "mountpoint": "/boot"
            },{
               "name": "nvme0n1p3",
               "path": "/dev/nvme0n1p3",
               "type": "part",
               "size": 509692174336,
               "model": null,
               "serial": null,
               "tran": "nvme",
               "fstype": "crypto_LUKS",
               "mountpoint": null,
               "children": [
                  {
                     "name": "nvme0n1p3_crypt",
                     "path": "/dev/mapper/nvme0n1p3_crypt",
                     "type": "crypt",
                     "size": 509675397120,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "LVM2_member",
                     "mountpoint": null,
                     "children": [
                        {
                           "name": "vgubuntu-root",
                           "path": "/dev/mapper/vgubuntu-root",
                           "type": "lvm",
                           "size": 507527913472,
                           "model": null,
                           "serial": null,
                           "tran": null,
                           "fstype": "ext4",
                           "mountpoint": "/"
                        },{
                           "name": "vgubuntu-swap_1",
                           "path": "/dev/mapper/vgubuntu-swap_1",
                           "type": "lvm",
                           "size": 2147483648,
                           "model": null,
                           "serial": null,
                           "tran": null,
                           "fstype": "swap",
                           "mountpoint": "[SWAP]"
                        }
                     ]
                  }
               ]
            }
         ]
      }
   ]
}
)";

// Composed: / on sda1; the volume group "data" over sdb1 and sdc1 and a
// RAID 1 array over sdd1 and sde1 holding the volume group "backup". lsblk
// lists a device held by two others under each of them.
constexpr const char* kOverTwoDisks = R"({
   "blockdevices": [
      {
         "name": "sda",
         "path": "/dev/sda",
         "type": "disk",
         "size": 240057409536,
         "model": "INTEL SSDSC2KB240G8",
         "serial": "PHYF012345AB240AGN",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sda1",
               "path": "/dev/sda1",
               "type": "part",
               "size": 240056360960,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "ext4",
               "mountpoint": "/"
            }
         ]
      },{
         "name": "sdb",
         "path": "/dev/sdb",
         "type": "disk",
         "size": 1000204886016,
         "model": "ST1000NM0055-1V4",
         "serial": "ZBS1AAAA",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sdb1",
               "path": "/dev/sdb1",
               "type": "part",
               "size": 1000203837440,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "LVM2_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "data-srv",
                     "path": "/dev/mapper/data-srv",
                     "type": "lvm",
                     "size": 2000398843904,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "xfs",
                     "mountpoint": "/srv"
                  }
               ]
            }
         ]
      },{
         "name": "sdc",
         "path": "/dev/sdc",
         "type": "disk",
         "size": 1000204886016,
         "model": "ST1000NM0055-1V4",
         "serial": "ZBS1BBBB",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sdc1",
               "path": "/dev/sdc1",
               "type": "part",
               "size": 1000203837440,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "LVM2_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "data-srv",
                     "path": "/dev/mapper/data-srv",
                     "type": "lvm",
                     "size": 2000398843904,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "xfs",
                     "mountpoint": "/srv"
                  }
               ]
            }
         ]
      },{
         "name": "sdd",
         "path": "/dev/sdd",
         "type": "disk",
         "size": 4000787030016,
         "model": "WDC WD40EFRX-68N",
         "serial": "WD-WCC7K1111111",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sdd1",
               "path": "/dev/sdd1",
               "type": "part",
               "size": 4000785981440,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "linux_raid_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "md0",
                     "path": "/dev/md0",
                     "type": "raid1",
                     "size": 4000650674176,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "LVM2_member",
                     "mountpoint": null,
                     "children": [
                        {
                           "name": "backup-vol",
                           "path": "/dev/mapper/backup-vol",
                           "type": "lvm",
                           "size": 4000645431296,
                           "model": null,
                           "serial": null,
                           "tran": null,
                           "fstype": "ext4",
                           "mountpoint": "/backup"
                        }
                     ]
                  }
               ]
            }
         ]
      },{
         "name": "sde",
         "path": "/dev/sde",
         "type": "disk",
         "size": 4000787030016,
         "model": "WDC WD40EFRX-68N",
         "serial": "WD-WCC7K2222222",
         "tran": "sata",
         "fstype": null,
         "mountpoint": null,
         "children": [
            {
               "name": "sde1",
               "path": "/dev/sde1",
               "type": "part",
               "size": 4000785981440,
               "model": null,
               "serial": null,
               "tran": null,
               "fstype": "linux_raid_member",
               "mountpoint": null,
               "children": [
                  {
                     "name": "md0",
                     "path": "/dev/md0",
                     "type": "raid1",
                     "size": 4000650674176,
                     "model": null,
                     "serial": null,
                     "tran": null,
                     "fstype": "LVM2_member",
                     "mountpoint": null,
                     "children": [
                        {
                           "name": "backup-vol",
                           "path": "/dev/mapper/backup-vol",
                           "type": "lvm",
                           "size": 4000645431296,
                           "model": null,
                           "serial": null,
                           "tran": null,
                           "fstype": "ext4",
                           "mountpoint": "/backup"
                        }
                     ]
                  }
               ]
            }
         ]
      }
   ]
}
)";

// Composed from util-linux 2.32's print form (RHEL 8, which refuses PATH):
// every value a string, one device per line.
constexpr const char* kRhel8WithoutPath = R"({
   "blockdevices": [
      {"name": "sda", "type": "disk", "size": "21474836480", "model": "VBOX HARDDISK   ", "serial": "VB2c1d3e4f-5a6b7c8d", "tran": "sata", "fstype": null, "mountpoint": null,
         "children": [
            {"name": "sda1", "type": "part", "size": "1073741824", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/boot"},
            {"name": "sda2", "type": "part", "size": "20400046080", "model": null, "serial": null, "tran": null, "fstype": "LVM2_member", "mountpoint": null,
               "children": [
                  {"name": "rhel-root", "type": "lvm", "size": "18249416704", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/"},
                  {"name": "rhel-swap", "type": "lvm", "size": "2147483648", "model": null, "serial": null, "tran": null, "fstype": "swap", "mountpoint": "[SWAP]"}
               ]
            }
         ]
      },
      {"name": "sr0", "type": "rom", "size": "1073741312", "model": "VBOX CD-ROM     ", "serial": "VB2-01700376", "tran": "ata", "fstype": null, "mountpoint": null}
   ]
}
)";

// df's second line for each mount point it can measure; it fails on the rest.
using DfLines = std::vector<std::pair<std::string, std::string>>;

// Puts a df in place that knows only the given mount points; a later call takes the place of an
// earlier one, which the table of layouts relies on. A line such as "19% /" becomes "19%% /" in
// the script, or printf would take the percent sign for a conversion. Mount points and lines are
// pasted between single quotes and read by printf, so they must hold neither single quotes nor
// backslashes.
void addDf(FakeTools& tools, const DfLines& lines) {
  std::string body = "case \"$2\" in\n";
  for (const auto& [mountpoint, line] : lines) {
    std::string format;  // the line as printf's format: % doubled
    for (const char c : line) format += c == '%' ? std::string("%%") : std::string(1, c);
    // The header line is needed, because the parser takes its figures from the second line. $2 is
    // the mount point, as in the fixture's own df.
    body += "  '" + mountpoint + "') printf 'Filesystem 1-blocks Used Available Capacity Mounted on\\n" + format +
            "\\n' ;;\n";
  }
  // A mount point missing from the table fails like an unknown path, so leaving out "[SWAP]" is
  // enough to test an unmeasurable one.
  body += "  *) echo \"df: $2: No such file or directory\" >&2; exit 1 ;;\nesac\n";
  tools.add("df", body);
}

// One line per disk and per partition: path, mount point, used/total, percent.
std::string describe(const std::vector<DiskMetric>& disks) {
  // Turning the results into text lets one comparison cover order, paths, mount points and figures
  // together, and a mismatch prints the full layout. Model, serial and SMART data are left out and
  // have tests of their own.
  std::string out;
  const auto figures = [](std::uint64_t used, std::uint64_t total, double percent) {
    // Two decimals keep the expected texts readable and hide rounding noise; the exact byte counts
    // stand beside them. A percentage up to 100 needs six characters and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", percent);
    return std::to_string(used) + "/" + std::to_string(total) + " " + text + "%\n";
  };
  for (const DiskMetric& disk : disks) {
    out += disk.Device + " " + figures(disk.UsedBytes, disk.TotalBytes, disk.UsagePercent);
    for (const PartitionUsage& p : disk.Partitions) {
      // A partition without a mount point leaves two blanks between path and figures, which the
      // expected texts must repeat.
      out += "  " + p.Path + " " + p.Mountpoint + " " + figures(p.UsedBytes, p.TotalBytes, p.UsagePercent);
    }
  }
  return out;
}

// A file system counts toward the disk and the partition it sits under, however many layers of
// LVM, LUKS or RAID lie between. On the Ubuntu layout / is on a logical volume, so its 94580335411
// bytes appear at the unmounted sda3, and with the two boot partitions the disk reaches 6334464 +
// 130396160 + 94580335411 = 94717066035. Where several disks share a file system, the first by
// path gets it and the others show zeros.
TEST_F(DiskTools, EveryFileSystemOnADiskCountsTowardItOnce) {
  const struct {
    const char* layout;
    const char* lsblk;
    DfLines df;
    std::vector<std::string> targets;
    // On the whole-disk layout 18600222720 / 270553174016 gives 6.87, while df's own column says
    // 19 because it leaves out the reserved blocks. That disk has no partition lines, as its file
    // system sits on the disk itself.
    std::string want;
    // The mount points in the order df is asked, across all targets of the case. A shared file
    // system appears once even when both of its disks are targets, while one that df fails on
    // still counts as a run.
    Names dfRuns;
  } cases[] = {
      {"whole disk",
       kWholeDisk,
       {{"/", "/dev/vda       270553174016 18600222720 84145057792      19% /"}},  // captured with the tree
       {"vda", "zram0"},
       "/dev/vda 18600222720/270553174016 6.87%\n"
       "/dev/zram0 0/0 0.00%\n",
       {"/"}},
      {"Ubuntu, / on LVM",
       kUbuntuLvm,
       {{"/boot/efi", "/dev/sda1 1124999168 6334464 1118664704 1% /boot/efi"},
        {"/boot", "/dev/sda2 2040373248 130396160 1788854272 7% /boot"},
        {"/", "/dev/mapper/ubuntu--vg-ubuntu--lv 105089261568 94580335411 5124370157 95% /"}},
       {"sda"},
       "/dev/sda 94717066035/108254633984 87.49%\n"
       "  /dev/sda1 /boot/efi 6334464/1124999168 0.56%\n"
       "  /dev/sda2 /boot 130396160/2040373248 6.39%\n"
       "  /dev/sda3  94580335411/105089261568 90.00%\n",
       {"/boot/efi", "/boot", "/"}},
      {"RHEL, / and swap on LVM",
       kRhelLvm,
       {{"/boot", "/dev/sda1 1006632960 233463808 773169152 24% /boot"},
        {"/", "/dev/mapper/rhel-root 18238930944 2145452032 16093478912 12% /"}},
       {"sda", "sr0"},  // sr0 is no disk
       "/dev/sda 2378915840/19245563904 12.36%\n"
       "  /dev/sda1 /boot 233463808/1006632960 23.19%\n"
       "  /dev/sda2  2145452032/18238930944 11.76%\n",
       {"/boot", "/", "[SWAP]"}},
      {"LUKS, with and without LVM inside",
       kLuks,
       {{"/boot/efi", "/dev/nvme0n1p1 535805952 6295552 529510400 2% /boot/efi"},
        {"/boot", "/dev/nvme0n1p2 1845637120 268926976 1463271424 16% /boot"},
        {"/", "/dev/mapper/vgubuntu-root 498517413888 124629353472 348479143936 27% /"},
        {"/home", "/dev/mapper/luks-3f8e2a71-5b0c-4d6e-9a1f-2c7b8d9e0f12 1967700889600 1574160711680 293541601280 85% /home"}},
       {"nvme0n1", "sda"},
       "/dev/nvme0n1 124904576000/500898856960 24.94%\n"
       "  /dev/nvme0n1p1 /boot/efi 6295552/535805952 1.17%\n"
       "  /dev/nvme0n1p2 /boot 268926976/1845637120 14.57%\n"
       "  /dev/nvme0n1p3  124629353472/498517413888 25.00%\n"
       "/dev/sda 1574160711680/1967700889600 80.00%\n"
       "  /dev/sda1  1574160711680/1967700889600 80.00%\n",
       {"/boot/efi", "/boot", "/", "[SWAP]", "/home"}},
      {"volume group and array over two disks each",
       kOverTwoDisks,
       {{"/", "/dev/sda1 236075814912 23607581491 200420450304 11% /"},
        {"/srv", "/dev/mapper/data-srv 2000262529024 1000131264512 1000131264512 50% /srv"},
        {"/backup", "/dev/mapper/backup-vol 3937850724352 984462681088 2753283248128 27% /backup"}},
       // sdc and sde first: the owner need not be a target to keep the others at zero.
       {"sdc", "sde", "sda", "sdb", "sdd"},
       "/dev/sdc 0/0 0.00%\n"
       "  /dev/sdc1  0/0 0.00%\n"
       "/dev/sde 0/0 0.00%\n"
       "  /dev/sde1  0/0 0.00%\n"
       "/dev/sda 23607581491/236075814912 10.00%\n"
       "  /dev/sda1 / 23607581491/236075814912 10.00%\n"
       "/dev/sdb 1000131264512/2000262529024 50.00%\n"
       "  /dev/sdb1  1000131264512/2000262529024 50.00%\n"
       "/dev/sdd 984462681088/3937850724352 25.00%\n"
       "  /dev/sdd1  984462681088/3937850724352 25.00%\n",
       {"/", "/srv", "/backup"}},
  };
  // All cases share one fixture, so the tree, the df script and the log are each replaced before
  // measuring. Without clearing the log, the df runs of earlier layouts would be counted in later
  // ones.
  for (const auto& c : cases) {
    tools.writeFile("lsblk.json", c.lsblk);
    addDf(tools, c.df);
    tools.clearLog();
    EXPECT_EQ(describe(diskStats(c.targets, kToolLimit)), c.want) << c.layout;
    EXPECT_EQ(lastArguments(tools, "df"), c.dfRuns) << c.layout;
  }
}

// A disk holding one file system twice over (a volume group over two of its
// partitions) measures it once, under the first partition by path.
TEST_F(DiskTools, AFileSystemOverTwoPartitionsOfOneDiskCountsOnce) {
  // Byte order puts sda10 before sda3, so sda10 receives the figures although sda3 comes first in
  // the tree. Deciding by tree order would swap the two partition lines and still give the same
  // total for the disk.
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sda", "path":"/dev/sda", "type":"disk", "size":3000, "children": [
      {"name":"sda3", "path":"/dev/sda3", "type":"part", "size":1000, "fstype":"LVM2_member", "children": [
        {"name":"vg-lv", "path":"/dev/mapper/vg-lv", "type":"lvm", "size":1900, "fstype":"ext4", "mountpoint":"/"}]},
      {"name":"sda10", "path":"/dev/sda10", "type":"part", "size":1000, "fstype":"LVM2_member", "children": [
        {"name":"vg-lv", "path":"/dev/mapper/vg-lv", "type":"lvm", "size":1900, "fstype":"ext4", "mountpoint":"/"}]}]}]})");
  addDf(tools, {{"/", "/dev/mapper/vg-lv 1800 900 900 50% /"}});
  // The disk shows 900 of 1800; adding the volume once per partition would give 1800 of 3600 with
  // the same 50 percent, so the byte counts are what reveal double counting.
  EXPECT_EQ(describe(diskStats(std::vector<std::string>{"sda"}, kToolLimit)),
            "/dev/sda 900/1800 50.00%\n"
            "  /dev/sda10  900/1800 50.00%\n"
            "  /dev/sda3  0/0 0.00%\n");
  // The second place where the volume appears gets its zeros without asking df again.
  EXPECT_EQ(lastArguments(tools, "df"), Names{"/"});
}

// lsblk lists a multipath map, and what is on it, under each of its paths;
// the file systems count under the first disk by path only.
TEST_F(DiskTools, AMultipathMapCountsUnderItsFirstPathOnly) {
  // The same text is placed below both disks, as lsblk does for a map reached over two paths.
  const std::string map = R"({"name":"mpatha", "path":"/dev/mapper/mpatha", "type":"mpath", "size":3000, "children": [
      {"name":"mpatha1", "path":"/dev/mapper/mpatha1", "type":"part", "size":3000, "fstype":"xfs", "mountpoint":"/srv"}]})";
  // sdd is printed first and is also the first target, so only a choice by path can give the file
  // system to sdc.
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sdd", "path":"/dev/sdd", "type":"disk", "size":3000, "children": [)" + map + R"(]},
    {"name":"sdc", "path":"/dev/sdc", "type":"disk", "size":3000, "children": [)" + map + "]}]}");
  // The partition is still listed under sdd with its mount point; just its figures are zero. The
  // 1500 of 2000 at sdc come from the fixture's own df, which knows /srv.
  EXPECT_EQ(describe(diskStats(std::vector<std::string>{"sdd", "sdc"}, kToolLimit)),
            "/dev/sdd 0/0 0.00%\n"
            "  /dev/mapper/mpatha1 /srv 0/0 0.00%\n"
            "/dev/sdc 1500/2000 75.00%\n"
            "  /dev/mapper/mpatha1 /srv 1500/2000 75.00%\n");
  EXPECT_EQ(lastArguments(tools, "df"), Names{"/srv"});
}

// util-linux before 2.33 refuses the PATH column (exit status 1, a message
// on stderr): the tree is read again without it, paths made from names.
TEST_F(DiskTools, AnLsblkWithoutThePathColumnIsAskedAgainWithoutIt) {
  tools.writeFile("lsblk.json", kRhel8WithoutPath);
  // The fourth argument is the list of columns. The script refuses a list that names PATH with
  // exit status 1 and otherwise prints the tree, so just the second attempt succeeds. The shell
  // expansion in the message removes the leading "NAME," from the list.
  tools.add("lsblk", "case \"$4\" in *PATH*) echo \"lsblk: unknown column: ${4#NAME,}\" >&2; exit 1 ;; esac\n"
                     "/bin/cat '" + tools.path("lsblk.json") + "'\n");
  // The device names in these lines do not matter to the result: what df says is tied to the tree
  // by mount point.
  addDf(tools, {{"/boot", "/dev/sda1 1006632960 233463808 773169152 24% /boot"},
                {"/", "/dev/mapper/rhel-root 18238930944 2145452032 16093478912 12% /"}});
  const std::vector<DiskInventoryItem> inventory = diskInventory(kToolLimit);
  // sr0 has type rom and is dropped here as it is with the newer format.
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].Path, "/dev/sda");
  EXPECT_EQ(inventory[0].Model, "VBOX HARDDISK");
  // This format writes the size as the string "21474836480", and it must still arrive as a number.
  // The model above is padded with blanks in the document and arrives trimmed.
  EXPECT_EQ(inventory[0].SizeBytes, 21474836480u);
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"/dev/sda"}, kToolLimit);
  EXPECT_EQ(describe(metrics),
            "/dev/sda 2378915840/19245563904 12.36%\n"
            "  /dev/sda1 /boot 233463808/1006632960 23.19%\n"
            "  /dev/sda2  2145452032/18238930944 11.76%\n");
  ASSERT_EQ(metrics.size(), 1u);
  // smartctl has to be given a device path, and here it can only come from putting /dev/ before
  // the name.
  EXPECT_EQ(lastArguments(tools, "smartctl"), Names{"/dev/sda"});
  Names lsblkColumns;
  // Keeps the column list, the last argument of each lsblk run. The closing bracket is not cut off
  // here, which is why the expected texts end with one.
  for (const std::string& call : tools.calls()) {
    if (call.starts_with("lsblk ")) lsblkColumns.push_back(call.substr(call.rfind(" [") + 2));
  }
  const std::string withPath = std::string(kLsblkColumns) + "]";
  const std::string withoutPath = std::string(kLsblkColumnsWithoutPath) + "]";
  // The inventory and the stats each try with PATH first and then without it. The refusal is not
  // remembered from one call to the next, so the pair appears twice.
  EXPECT_EQ(lsblkColumns, (Names{withPath, withoutPath, withPath, withoutPath}));
}

// A missing target list and an empty one are treated alike: neither means all disks.
TEST_F(DiskTools, NoTargetsMeasureNothing) {
  EXPECT_TRUE(diskStats(std::nullopt, kToolLimit).empty());
  EXPECT_TRUE(diskStats(std::vector<std::string>{}, kToolLimit).empty());
  // One lsblk run for each of the two calls shows that the tree is read even without targets, and
  // that neither df nor smartctl follows.
  EXPECT_EQ(toolsRun(tools), (Names{"lsblk", "lsblk"}));
}

// Covers trees that are refused as a whole, and how often lsblk is asked for each. Only a run that
// ends by itself with a failure status is repeated without PATH. Output that cannot be used after
// a successful exit is final, and so is death by a signal. Each case makes two calls, so two runs
// mean no second attempt and four mean one per call.
TEST_F(DiskTools, UnusableLsblkMeansNoDisks) {
  // Has a path but gives the size as a string. The two formats are not mixed: with the PATH column
  // a size must be a number, so one such value makes the whole tree unusable.
  const std::string stringSize =
      R"(printf '{"blockdevices":[{"name":"sda","path":"/dev/sda","type":"disk","size":"500"}]}')";
  // The reverse mix: the first attempt is refused, then a tree without paths arrives with a
  // numeric size, where the older format has strings.
  const std::string numberSizeWithoutPath =
      "case \"$4\" in *PATH*) exit 1 ;; esac\n"
      R"(printf '{"blockdevices":[{"name":"sda","type":"disk","size":500}]}')";
  const struct {
    std::string body;
    Names runs;  // of diskInventory and diskStats together
  } cases[] = {
      // A run that fails is asked again without PATH, and that fails too.
      {"/bin/cat '" + tools.path("lsblk.json") + "'\nexit 1\n", {"lsblk", "lsblk", "lsblk", "lsblk"}},
      {"printf 'lsblk: unknown column'\n", {"lsblk", "lsblk"}},
      {stringSize, {"lsblk", "lsblk"}},
      // The older format has strings only.
      {numberSizeWithoutPath, {"lsblk", "lsblk", "lsblk", "lsblk"}},
      // A tool killed by a signal is not asked again.
      {"kill -9 $$\n", {"lsblk", "lsblk"}},
  };
  for (const auto& c : cases) {
    // Replaces the script of the case before, and the log is emptied so that the runs are counted
    // per case.
    tools.add("lsblk", c.body);
    tools.clearLog();
    EXPECT_TRUE(diskInventory(kToolLimit).empty()) << c.body;
    // Both targets would match the sda in these trees, so an empty result means that the tree was
    // refused and not that no target fitted.
    EXPECT_TRUE(diskStats(std::vector<std::string>{"sda", "/dev/sda"}, kToolLimit).empty()) << c.body;
    EXPECT_EQ(toolsRun(tools), c.runs) << c.body;
  }
}

// The hanging mount stands between two working ones, so the figures of the last partition prove
// that measuring goes on after a df run is cut off.
TEST_F(DiskTools, HungDfLeavesOnlyItsPartitionAtZero) {
  // The bound must be far below the minute the fake df sleeps, yet long enough for the other
  // scripts to finish, or their figures would be zero as well.
  const std::chrono::milliseconds toolLimit{1000};
  tools.writeFile("lsblk.json", R"({"blockdevices": [
    {"name":"sda", "path":"/dev/sda", "type":"disk", "size":900, "children": [
      {"name":"sda1", "path":"/dev/sda1", "type":"part", "size":100, "mountpoint":"/boot"},
      {"name":"sda2", "path":"/dev/sda2", "type":"part", "size":400, "mountpoint":"/hung"},
      {"name":"sda3", "path":"/dev/sda3", "type":"part", "size":400, "mountpoint":"/"}]}]})");
  const std::vector<DiskMetric> metrics = diskStats(std::vector<std::string>{"sda"}, toolLimit);
  ASSERT_EQ(metrics.size(), 1u);
  const std::vector<PartitionUsage>& partitions = metrics[0].Partitions;
  ASSERT_EQ(partitions.size(), 3u);
  EXPECT_EQ(partitions[0].TotalBytes, 1000u);
  EXPECT_EQ(partitions[1].Mountpoint, "/hung");
  // The /hung script would print 200 of 400 after its sleep, so zeros here mean that its output
  // was not waited for.
  EXPECT_EQ(partitions[1].TotalBytes, 0u);
  EXPECT_EQ(partitions[1].UsedBytes, 0u);
  EXPECT_EQ(partitions[2].TotalBytes, 100000u);
  EXPECT_TRUE(metrics[0].Smart.Available);  // later tools still ran

  // The sleep is a grandchild: only ending the whole process group ends it.
  const int pid = sleeperPid();
  // Makes sure the sleeper was started and its id recorded. Without an id the check below would
  // find nothing running and pass without having tested anything.
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1200 && processRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(processRunning(pid)) << "the hung df outlived its bound";
}

}  // namespace
}  // namespace tolv
