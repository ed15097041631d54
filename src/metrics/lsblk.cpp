// Strict decoding of lsblk's JSON device tree. A tree that is partly of the
// wrong shape (an lsblk that prints sizes as strings, say) is refused whole,
// so the disk figures are never built from half a listing.
#include "metrics/lsblk.h"

#include "records/json_reader.h"

namespace tolv {
namespace {

constexpr std::string_view kOutputKeys[] = {"blockdevices"};
constexpr std::string_view kDeviceKeys[] = {"name",   "path", "type",   "size",       "model",
                                            "serial", "tran", "fstype", "mountpoint", "children"};

bool decodeDevice(JsonReader& r, LsblkDevice& device) {
  return decodeObject(r, "blockdevices", kDeviceKeys, [&](std::size_t index) {
    switch (index) {
      case 0: return decodeText(r, "name", device.Name);
      case 1: return decodeText(r, "path", device.Path);
      case 2: return decodeText(r, "type", device.Type);
      case 3: return decodeUint64(r, "size", device.Size);
      case 4: return decodeText(r, "model", device.Model);
      case 5: return decodeText(r, "serial", device.Serial);
      case 6: return decodeText(r, "tran", device.Transport);
      case 7: return decodeText(r, "fstype", device.FSType);
      case 8: return decodeText(r, "mountpoint", device.Mountpoint);
      default: return decodeList(r, "children", device.Children, decodeDevice);
    }
  });
}

}  // namespace

std::optional<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view json) {
  JsonReader r{json};
  JsonKind kind;
  if (!peekKind(r, kind) || kind != JsonKind::Object) return std::nullopt;
  std::vector<LsblkDevice> devices;
  const bool decoded = decodeObject(r, "lsblk output", kOutputKeys, [&](std::size_t) {
    return decodeList(r, "blockdevices", devices, decodeDevice);
  });
  if (!decoded || !atEnd(r)) return std::nullopt;
  return devices;
}

}  // namespace tolv
