// lsblk's device tree: a real-looking listing decodes in full, and any value
// of the wrong kind anywhere in it makes the whole listing unusable.
#include "metrics/lsblk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv {
namespace {

// One line per device, indented by depth, so a whole tree compares as text.
void describe(const std::vector<LsblkDevice>& devices, int depth, std::string& out) {
  // Parents come before their children, in list order, so the text shows both the nesting and the
  // order of siblings.
  for (const LsblkDevice& d : devices) {
    // All eight bars are written even when fields are empty, so a value decoded into the wrong
    // field changes the text. A device with nothing set gives "|||0|||||", since the size prints
    // as 0.
    out += std::string(2 * depth, ' ') + d.Name + "|" + d.Path + "|" + d.Type + "|" + std::to_string(d.Size) +
           "|" + d.Model + "|" + d.Serial + "|" + d.Transport + "|" + d.FSType + "|" + d.Mountpoint + "\n";
    describe(d.Children, depth + 1, out);
  }
}

// Turns a parse result into one string, so a test can compare success and failure alike. An empty
// device list gives "" while a failed parse gives "unusable", which keeps the two apart.
std::string describe(const std::optional<std::vector<LsblkDevice>>& devices) {
  if (!devices) return "unusable";
  std::string out;
  describe(*devices, 0, out);
  return out;
}

TEST(LsblkOutput, DecodesTheWholeTree) {
  const std::string json = R"({
   "blockdevices": [
      {"name": "sda", "path": "/dev/sda", "type": "disk", "size": 500107862016, "model": "Samsung SSD 870 ",
       "serial": "S5Y1", "tran": "sata", "fstype": null, "mountpoint": null, "rm": false,
       "children": [
          {"name": "sda1", "path": "/dev/sda1", "type": "part", "size": 536870912, "model": null,
           "serial": null, "tran": null, "fstype": "vfat", "mountpoint": "/boot/efi"},
          {"name": "sda2", "path": "/dev/sda2", "type": "part", "size": 499570991104, "model": null,
           "serial": null, "tran": null, "fstype": "LVM2_member", "mountpoint": null,
           "children": [
              {"name": "vg-root", "path": "/dev/mapper/vg-root", "type": "lvm", "size": 0,
               "fstype": "ext4", "mountpoint": "/", "mountpoints": ["/", null]}
           ]}
       ]},
      {"name": "sr0", "path": "/dev/sr0", "type": "rom", "size": 18446744073709551615, "children": null},
      null
   ]
}
)";
  // The trailing blank of the model must survive, and sr0's size is the largest 64-bit unsigned
  // value. Null and absent members both come out as empty text, a null "children" as no children,
  // and the null entry in the list as a device with nothing set. The unused "rm" and "mountpoints"
  // members are passed over whatever their kind.
  EXPECT_EQ(describe(parseLsblkOutput(json)),
            "sda|/dev/sda|disk|500107862016|Samsung SSD 870 |S5Y1|sata||\n"
            "  sda1|/dev/sda1|part|536870912||||vfat|/boot/efi\n"
            "  sda2|/dev/sda2|part|499570991104||||LVM2_member|\n"
            "    vg-root|/dev/mapper/vg-root|lvm|0||||ext4|/\n"
            "sr0|/dev/sr0|rom|18446744073709551615|||||\n"
            "|||0|||||\n");
}

TEST(LsblkOutput, MissingOrNullDeviceListIsEmpty) {
  for (const char* json : {"{}", R"({"blockdevices":null})", R"({"blockdevices":[]})", R"( {"other":[1]} )"}) {
    const auto devices = parseLsblkOutput(json);
    // ASSERT leaves the test here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(devices) << json;
    EXPECT_TRUE(devices->empty()) << json;
  }
}

TEST(LsblkOutput, AnyWrongKindMakesTheWholeOutputUnusable) {
  // Closes the device object, the list and the document around the given members, so "size":1.5
  // becomes {"blockdevices":[{"name":"sda","type":"disk","size":1.5}]}. The rest of the text is
  // valid, so only the inserted members can make it fail.
  const auto withDisk = [](const std::string& members) {
    return R"({"blockdevices":[{"name":"sda","type":"disk",)" + members + "}]}";
  };
  // Sizes must be written as plain digits: 1.0 and 1e3 are whole numbers in value and still fail,
  // as does -0. 18446744073709551616 is one more than 64 bits hold. The nested cases put the bad
  // value one and two levels down, and the last ones have a wrong top level or text after the
  // document.
  const std::string cases[] = {
      withDisk(R"("size":"500107862016")"),
      withDisk(R"("size":1.5)"),
      withDisk(R"("size":1.0)"),
      withDisk(R"("size":1e3)"),
      withDisk(R"("size":-1)"),
      withDisk(R"("size":-0)"),
      withDisk(R"("size":18446744073709551616)"),
      withDisk(R"("size":true)"),
      withDisk(R"("model":42)"),
      withDisk(R"("mountpoint":["/"])"),
      withDisk(R"("children":{})"),
      withDisk(R"("children":[{"name":"sda1","size":"1"}])"),
      withDisk(R"("children":[{"children":[{"tran":false}]}])"),
      withDisk(R"("children":[7])"),
      withDisk(R"("rm":tru)"),  // ignored keys must still be well-formed
      R"({"blockdevices":{}})",
      R"({"blockdevices":["sda"]})",
      R"([{"blockdevices":[]}])",
      "null",
      "",
      R"({"blockdevices":[]} trailing)",
      R"({"blockdevices":[]}{})",
  };
  // Comparing through describe makes a wrongly accepted case print the tree it decoded to.
  for (const auto& json : cases) EXPECT_EQ(describe(parseLsblkOutput(json)), "unusable") << json;
}

// util-linux before 2.33, asked without PATH: every value is a string, the
// path is made from the name. Composed from util-linux 2.32's print form.
TEST(LsblkOutputWithoutPath, DecodesStringValuesAndMakesPathsFromNames) {
  const std::string json = R"({
   "blockdevices": [
      {"name": "sda", "type": "disk", "size": "21474836480", "model": "VBOX HARDDISK   ", "serial": "VB2c1d3e4f", "tran": "sata", "fstype": null, "mountpoint": null, "rm": "0",
         "children": [
            {"name": "sda1", "type": "part", "size": "1073741824", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/boot"},
            {"name": "sda2", "type": "part", "size": "20400046080", "model": null, "serial": null, "tran": null, "fstype": "LVM2_member", "mountpoint": null,
               "children": [
                  {"name": "rhel-root", "type": "lvm", "size": "18446744073709551615", "model": null, "serial": null, "tran": null, "fstype": "xfs", "mountpoint": "/"}
               ]
            }
         ]
      },
      {"name": null, "path": "/dev/ignored", "type": "disk", "size": null}
   ]
}
)";
  // The path is "/dev/" plus the name even for the lvm device, so rhel-root gives /dev/rhel-root
  // and not a /dev/mapper path. A "path" member in the input is ignored, and a null name leaves
  // the path empty. A null size still counts as 0.
  EXPECT_EQ(describe(parseLsblkOutput(json, LsblkFormat::WithoutPath)),
            "sda|/dev/sda|disk|21474836480|VBOX HARDDISK   |VB2c1d3e4f|sata||\n"
            "  sda1|/dev/sda1|part|1073741824||||xfs|/boot\n"
            "  sda2|/dev/sda2|part|20400046080||||LVM2_member|\n"
            "    rhel-root|/dev/rhel-root|lvm|18446744073709551615||||xfs|/\n"
            "||disk|0|||||\n");
  // The current format keeps sizes as numbers only.
  EXPECT_EQ(describe(parseLsblkOutput(json)), "unusable");
}

TEST(LsblkOutputWithoutPath, ASizeThatIsNotAStringOfDigitsMakesTheOutputUnusable) {
  // Each entry is JSON source with its own quotes, so 500 is a number and "" an empty string. In
  // this format the bare number fails, the reverse of the current one.
  for (const char* size : {R"(500)", R"("")", R"(" 500")", R"("500 ")", R"("+500")", R"("-1")", R"("1.5")",
                           R"("5e2")", R"("0x10")", R"("18446744073709551616")", R"(true)"}) {
    const std::string json = R"({"blockdevices":[{"name":"sda","type":"disk","size":)" + std::string(size) + "}]}";
    EXPECT_EQ(describe(parseLsblkOutput(json, LsblkFormat::WithoutPath)), "unusable") << size;
  }
  // Only sizes change their form here: a number is still the wrong kind for a text member such as
  // the model.
  EXPECT_EQ(describe(parseLsblkOutput(R"({"blockdevices":[{"name":"sda","model":5}]})", LsblkFormat::WithoutPath)),
            "unusable");
}

TEST(LsblkOutput, DeeplyNestedChildrenFailCleanly) {
  std::string json = R"({"blockdevices":[)";
  // The levels are never closed, so the text is unusable at any depth. The depth matters because a
  // parser that recursed once per level without a limit would run out of stack instead of
  // returning.
  for (int i = 0; i < 100'000; ++i) json += R"({"children":[)";
  EXPECT_FALSE(parseLsblkOutput(json));
}

TEST(LsblkOutput, EveryCutOffOutputIsUnusable) {
  const std::string json =
      R"({"blockdevices":[{"name":"sda","size":512,"children":[{"name":"sda1","mountpoint":null}]}]})";
  // The full text has to parse first, or the failures below would say nothing about the cut.
  ASSERT_TRUE(parseLsblkOutput(json));
  // Runs from the empty text up to one byte short of the whole, which lacks just the final brace.
  for (std::size_t length = 0; length < json.size(); ++length) {
    // An exact-size copy, so that a read past the end is caught by a sanitizer.
    const std::vector<char> prefix(json.begin(), json.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(parseLsblkOutput(std::string_view(prefix.data(), prefix.size()))) << length;
  }
}

}  // namespace
}  // namespace tolv
