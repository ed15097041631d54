// The device tree that lsblk prints with `-J -b -o` and the columns below,
// decoded strictly: any value of the wrong JSON kind anywhere makes the whole
// document unusable. A pure parser: it reports failure as an absent result
// and is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

// The columns the agent asks lsblk for, and the same without PATH for
// util-linux before 2.33, which refuses that column.
inline constexpr std::string_view kLsblkColumns = "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT";
inline constexpr std::string_view kLsblkColumnsWithoutPath = "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT";

struct LsblkDevice {
  std::string Name;
  std::string Path;
  std::string Type;
  std::uint64_t Size = 0;
  std::string Model;
  std::string Serial;
  std::string Transport;   // key "tran"
  std::string FSType;      // key "fstype"
  std::string Mountpoint;  // key "mountpoint"
  std::vector<LsblkDevice> Children;
};

enum class LsblkFormat {
  // util-linux 2.33 and later, asked for kLsblkColumns: "size" is a JSON
  // number written as plain digits within 0..2^64-1 (no sign, fraction or
  // exponent).
  Current,
  // Before 2.33, asked for kLsblkColumnsWithoutPath: every value is a JSON
  // string, so "size" is a string of plain digits within the same range, and
  // the path is "/dev/" + name (empty for a device without a name).
  WithoutPath,
};

// The "blockdevices" list of an lsblk JSON document, or nothing when the
// document is not valid or any value has the wrong kind. A missing or null
// key gives the zero value.
std::optional<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view json,
                                                         LsblkFormat format = LsblkFormat::Current);

}  // namespace tolv
