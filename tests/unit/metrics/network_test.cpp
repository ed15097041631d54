/*
 * Checks the listing of network interfaces and the byte rates worked out from their counters,
 * using a temporary directory in place of the real one. Tests write counter files, then measure at
 * a chosen offset from a fixed start time, so rates come out exact without waiting. The fixture's
 * cache carries samples from one measurement to the next, which makes the order of calls within a
 * test matter. Each test gets a fixture of its own, so no samples pass between tests.
 */
#include "metrics/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace tolv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Names = std::optional<std::vector<std::string>>;

// A throw-away /sys/class/net lookalike: <root>/net holds the interfaces, and
// the rest of root is where escaping names would land.
class NetworkTree : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(net); }

  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    // Opening the stream truncates an existing file, so a later call replaces a counter instead of
    // adding to it.
    std::ofstream(path) << content;
  }
  // Counters of the interface whose directory is dir.
  static void setCounters(const std::string& dir, const std::string& rx, const std::string& tx) {
    write(dir + "/statistics/rx_bytes", rx);
    write(dir + "/statistics/tx_bytes", tx);
  }
  void setInterface(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
    setCounters(net + "/" + name, std::to_string(rx) + "\n", std::to_string(tx) + "\n");
  }
  // The offset counts from start, not from the previous call: measuring at 5 s and then at 10 s
  // leaves 5 s between the samples.
  std::vector<NetworkMetric> measure(const Names& names, std::chrono::steady_clock::duration at) {
    return networkStats(names, cache, net, start + at);
  }

  ScratchDir scratch{"tolv-net"};
  // Members are initialised in the order they are declared, so scratch, root and net must stay in
  // this sequence.
  std::string root = scratch.path();
  std::string net = root + "/net";
  SampleCache cache;
  const std::chrono::steady_clock::time_point start{seconds(1000)};
};

struct Want {
  std::string name;
  std::uint64_t rx, tx;
  double rxRate, txRate;
};

void expectMetrics(const std::vector<NetworkMetric>& got, const std::vector<Want>& want) {
  // Stops this helper before it indexes past a shorter result. It does not stop the calling test,
  // which goes on to its next step.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].InterfaceName, want[i].name) << i;
    EXPECT_EQ(got[i].RXBytes, want[i].rx) << i;
    EXPECT_EQ(got[i].TXBytes, want[i].tx) << i;
    EXPECT_DOUBLE_EQ(got[i].RXBytesPerSec, want[i].rxRate) << i;
    EXPECT_DOUBLE_EQ(got[i].TXBytesPerSec, want[i].txRate) << i;
  }
}

TEST_F(NetworkTree, InventoryListsEveryEntryButLoInByteOrder) {
  for (const char* name : {"eth1", "eth0", "lo", "docker0", "eth10", "eth2", "Wlan0"}) {
    fs::create_directory(net + "/" + name);
  }
  write(net + "/bonding_masters", "bond0\n");  // a driver's plain file counts too
  const auto got = interfaceInventory(net);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> names;
  for (const auto& item : *got) names.push_back(item.Name);
  // Byte order puts capitals before small letters, and eth10 before eth2 because '1' sorts below
  // '2'.
  EXPECT_EQ(names, (std::vector<std::string>{"Wlan0", "bonding_masters", "docker0", "eth0", "eth1",
                                              "eth10", "eth2"}));
}

TEST_F(NetworkTree, InventoryIsEmptyWithOnlyLoAndAbsentWhenUnlistable) {
  fs::create_directory(net + "/lo");
  const auto onlyLo = interfaceInventory(net);
  ASSERT_TRUE(onlyLo.has_value());
  EXPECT_TRUE(onlyLo->empty());

  // A missing directory and a plain file both give no value, unlike the empty list for a directory
  // holding only lo.
  EXPECT_FALSE(interfaceInventory(root + "/missing").has_value());
  write(root + "/plain", "");
  EXPECT_FALSE(interfaceInventory(root + "/plain").has_value());
}

TEST_F(NetworkTree, RatesAreTheCounterAdvanceOverTheTimeBetweenCalls) {
  setInterface("eth0", 1000, 100);
  setInterface("lo", 7, 7);  // measured when named, though the inventory hides it
  expectMetrics(measure(Names{{"eth0", "lo"}}, {}), {{"eth0", 1000, 100, 0, 0}, {"lo", 7, 7, 0, 0}});

  setInterface("eth0", 6000, 600);
  // The first measurement had nothing to compare with and gave 0. Now rx is (6000 - 1000) / 5 s =
  // 1000 and tx is (600 - 100) / 5 s = 100.
  expectMetrics(measure(Names{{"eth0"}}, seconds(5)), {{"eth0", 6000, 600, 1000, 100}});

  setInterface("eth0", 6500, 600);
  // Parts of a second count: 500 bytes in 0.25 s is 2000 per second.
  expectMetrics(measure(Names{{"eth0"}}, seconds(5) + milliseconds(250)),
                {{"eth0", 6500, 600, 2000, 0}});
}

TEST_F(NetworkTree, ACounterThatWentDownGivesRateZeroAndBecomesTheSample) {
  setInterface("eth0", 5000, 100);
  measure(Names{{"eth0"}}, {});
  setInterface("eth0", 40, 300);  // rx reset, tx still counting
  // The directions are judged apart: rx fell from 5000 to 40 and gives 0, while tx still gives
  // (300 - 100) / 2 s = 100.
  expectMetrics(measure(Names{{"eth0"}}, seconds(2)), {{"eth0", 40, 300, 0, 100}});
  setInterface("eth0", 240, 300);
  // Measured from the lowered sample: (240 - 40) / 2 s = 100.
  expectMetrics(measure(Names{{"eth0"}}, seconds(4)), {{"eth0", 240, 300, 100, 0}});
}

TEST_F(NetworkTree, AnUnreadableInterfaceIsLeftOutAndKeepsItsEarlierSample) {
  setInterface("eth0", 1000, 1000);
  measure(Names{{"eth0"}}, {});

  // rx is still readable here, yet one bad counter drops the whole interface.
  write(net + "/eth0/statistics/tx_bytes", "12abc\n");
  expectMetrics(measure(Names{{"eth0"}}, seconds(5)), {});
  fs::remove(net + "/eth0/statistics/rx_bytes");
  expectMetrics(measure(Names{{"eth0"}}, seconds(6)), {});

  setInterface("eth0", 3000, 2000);
  // The sample from time 0 is still the base: (3000 - 1000) / 10 s = 200. Had the failed call at 6
  // s moved the sample time, the rate would be 500.
  expectMetrics(measure(Names{{"eth0"}}, seconds(10)), {{"eth0", 3000, 2000, 200, 100}});
}

TEST_F(NetworkTree, NamesAreTrimmedAndBlankOrUnknownOnesSkipped) {
  setInterface("eth0", 100, 10);
  // A name given twice is reported twice, in the order asked.
  expectMetrics(measure(Names{{" eth0\t", "", "  ", "nosuch", "eth0"}}, {}),
                {{"eth0", 100, 10, 0, 0}, {"eth0", 100, 10, 0, 0}});
  setInterface("eth0", 600, 60);
  // The trimmed name shares the plain name's sample.
  expectMetrics(measure(Names{{"\neth0 "}}, seconds(5)), {{"eth0", 600, 60, 100, 10}});

  // No list and an empty list both measure nothing, although eth0 is there to read.
  expectMetrics(measure(std::nullopt, seconds(6)), {});
  expectMetrics(measure(Names{std::vector<std::string>{}}, seconds(6)), {});
}

TEST_F(NetworkTree, NamesThatWouldLeaveTheDirectoryAreNeverRead) {
  // Each planted tree holds counters that one of the names would reach.
  setCounters(root + "/x", "1", "1");                 // net/../x
  setCounters(net + "/a/b", "2", "2");                // net/a/b
  setCounters(net, "3", "3");                         // net/.
  setCounters(root, "4", "4");                        // net/..
  write(net + "/counter", "5");                       // net/counter\0/statistics/...
  // The explicit length keeps the NUL inside the name; built from the bare literal, the string
  // would end before it and be the ordinary name "counter".
  const Names names{{"../x", "a/b", ".", "..", " .. ", std::string("counter\0", 8)}};
  expectMetrics(measure(names, {}), {});
  // Refused names must leave no trace in the cache either.
  EXPECT_TRUE(cache.prevNetBytes.empty());
  EXPECT_TRUE(cache.prevNetSample.empty());
}

}  // namespace
}  // namespace tolv
