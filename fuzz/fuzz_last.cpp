// The output of "last -F" as the boot and login histories read it, under a
// fixed time zone with daylight saving (so the gap and the repeated hour of
// a change-over are reachable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "hoststate/history.h"
#include "records/rfc3339.h"

namespace tolv {
namespace {

void checkTime(const std::optional<UtcTime>& time) {
  if (!time) return;
  std::string text;
  if (!appendRfc3339(text, *time)) return;  // a year the records cannot carry
  fuzzCheck(parseRfc3339(text) == time, "a date written and read back is equal");
}

template <typename Item>
void checkItems(const std::vector<Item>& items) {
  fuzzCheck(items.size() <= kHistoryLimit, "a history holds at most kHistoryLimit entries");
  for (const Item& item : items) {
    fuzzCheck(item.StartedAt.has_value(), "every entry has a start date");
    fuzzCheck(!item.SourceLine.empty() && item.SourceLine.find('\n') == std::string::npos,
              "the source line is one non-empty line");
    checkTime(item.StartedAt);
    checkTime(item.EndedAt);
  }
}

}  // namespace
}  // namespace tolv

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolv::fuzzText(data, size);
  tolv::checkItems(tolv::bootHistoryFromOutput(text));
  tolv::checkItems(tolv::loginHistoryFromOutput(text));
  return 0;
}
