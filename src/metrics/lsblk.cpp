// Strict decoding of lsblk's JSON device tree. A tree that is partly of the
// wrong shape (a size where the format wants another kind, say) is refused
// whole, so the disk figures are never built from half a listing.
#include "metrics/lsblk.h"

#include "records/json_reader.h"
#include "util/numbers.h"

namespace tolv {
namespace {

constexpr std::string_view kOutputKeys[] = {"blockdevices"};
// The order is tied to the case numbers in decodeDevice: index 3 is "size", index 9 falls to the
// default as "children". Moving a key here without its case would decode one column into another's
// field.
constexpr std::string_view kDeviceKeys[] = {"name",   "path", "type",   "size",       "model",
                                            "serial", "tran", "fstype", "mountpoint", "children"};

// A size as util-linux before 2.33 writes it: a string of plain digits.
bool decodeDigitString(JsonReader& r, std::string_view field, std::uint64_t& value) {
  // Cleared first, so a null size reads as 0 instead of keeping an earlier value.
  value = 0;
  bool present = false;
  std::string text;
  if (!expectKindOrNull(r, field, JsonKind::String, present)) return false;
  if (!present) return true;
  if (!readString(r, text)) return false;
  const auto parsed = parseUnsignedDecimal(text);
  // Text that does not parse, such as "1G", fails the document; it is not taken as 0 the way
  // parseDfOutput takes a bad field.
  if (!parsed) return failJson(r, "json: " + std::string(field) + " is not an unsigned 64-bit integer");
  value = *parsed;
  return true;
}

// Decodes one node and, through "children", its whole subtree. The format is handed down
// unchanged, so sizes at every depth are read the same way.
bool decodeDevice(JsonReader& r, LsblkFormat format, LsblkDevice& device) {
  return decodeObject(r, "blockdevices", kDeviceKeys, [&](std::size_t index) {
    switch (index) {
      case 0: return decodeText(r, "name", device.Name);
      case 1: return decodeText(r, "path", device.Path);
      case 2: return decodeText(r, "type", device.Type);
      case 3:
        return format == LsblkFormat::Current ? decodeUint64(r, "size", device.Size)
                                              : decodeDigitString(r, "size", device.Size);
      case 4: return decodeText(r, "model", device.Model);
      case 5: return decodeText(r, "serial", device.Serial);
      case 6: return decodeText(r, "tran", device.Transport);
      case 7: return decodeText(r, "fstype", device.FSType);
      case 8: return decodeText(r, "mountpoint", device.Mountpoint);
      default:
        return decodeList(r, "children", device.Children,
                          [format](JsonReader& reader, LsblkDevice& child) { return decodeDevice(reader, format, child); });
    }
  });
}

// Fills in the paths at every level, replacing whatever Path held: "sda1" becomes "/dev/sda1". A
// nameless device gets an empty path, not "/dev/", so diskInventoryOf skips it.
void setPathsFromNames(std::vector<LsblkDevice>& devices) {
  for (LsblkDevice& device : devices) {
    device.Path = device.Name.empty() ? std::string() : "/dev/" + device.Name;
    setPathsFromNames(device.Children);
  }
}

}  // namespace

std::optional<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view json, LsblkFormat format) {
  JsonReader r{json};
  JsonKind kind;
  // Settles the top level before decoding: a bare null or an array gives no result, not an empty
  // device list.
  if (!peekKind(r, kind) || kind != JsonKind::Object) return std::nullopt;
  std::vector<LsblkDevice> devices;
  const bool decoded = decodeObject(r, "lsblk output", kOutputKeys, [&](std::size_t) {
    return decodeList(r, "blockdevices", devices,
                      [format](JsonReader& reader, LsblkDevice& device) { return decodeDevice(reader, format, device); });
  });
  // Text left over after the object also refuses the document, and devices decoded before a
  // failure are dropped with it.
  if (!decoded || !atEnd(r)) return std::nullopt;
  // Runs once the tree is complete, since each path is built from a decoded name.
  if (format == LsblkFormat::WithoutPath) setPathsFromNames(devices);
  return devices;
}

}  // namespace tolv
