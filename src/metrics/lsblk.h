// The device tree that `lsblk -J -b -o NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT`
// prints, decoded strictly: any value of the wrong JSON kind anywhere makes
// the whole document unusable. A pure parser: it reports failure as an
// absent result and is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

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

// The "blockdevices" list of an lsblk JSON document, or nothing when the
// document is not valid or any value has the wrong kind. A missing or null
// key gives the zero value. "size" must be a JSON number written as plain
// digits within 0..2^64-1 (no sign, fraction or exponent).
std::optional<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view json);

}  // namespace tolv
