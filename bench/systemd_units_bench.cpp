// The merge of the two systemctl listings on hosts of 500 to 50,000 units,
// shaped as bench/scale.py fakes them: every unit in both listings, a third
// of the loaded ones marked failed. "Listed" is in systemctl's own order (by
// type, then name); "Scrambled" in name order, types mixed, so every line
// must be sorted. Time per unit should stay flat with size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hoststate/systemd_units.h"

namespace tolv {
namespace {

struct Listings {
  std::string units, unitFiles;
};

Listings listings(int count, bool inSystemctlOrder) {
  static constexpr const char* kTypes[] = {"service", "socket", "timer", "mount",
                                           "path",    "target", "automount", "swap"};
  static constexpr const char* kStates[] = {"active running", "inactive dead", "failed failed"};
  static constexpr const char* kFileStates[] = {"enabled", "disabled", "static"};
  // Unit i has type kTypes[i % 8]; systemctl's order takes the types in byte order.
  std::vector<int> order;
  for (const int type : inSystemctlOrder ? std::vector<int>{6, 3, 4, 0, 1, 7, 5, 2} : std::vector<int>{-1}) {
    for (int i = 0; i < count; ++i) {
      if (type < 0 || i % 8 == type) order.push_back(i);
    }
  }
  Listings out;
  for (const int i : order) {
    std::string number = std::to_string(i);
    number.insert(0, 5 - std::min<std::size_t>(5, number.size()), '0');
    const std::string name = "fake-unit-" + number + "." + kTypes[i % 8];
    out.units += (i % 3 == 2 ? "\xE2\x97\x8F " : "") + name + " loaded " + kStates[i % 3] +
                 " Fake unit number " + std::to_string(i) + " for the benchmark\n";
    out.unitFiles += name + " " + kFileStates[i % 3] + " enabled\n";
  }
  return out;
}

void merge(benchmark::State& state, bool inSystemctlOrder) {
  const Listings text = listings(static_cast<int>(state.range(0)), inSystemctlOrder);
  for (auto _ : state) benchmark::DoNotOptimize(mergeSystemdUnits(text.units, text.unitFiles));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MergeSystemdUnitsListed(benchmark::State& state) { merge(state, true); }
void BM_MergeSystemdUnitsScrambled(benchmark::State& state) { merge(state, false); }
BENCHMARK(BM_MergeSystemdUnitsListed)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSystemdUnitsScrambled)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv
