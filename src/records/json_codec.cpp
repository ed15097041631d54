// The mapping between the wire records and JSON: keys in the order the server
// expects, every key always written, absent lists as null; answers decoded
// member by member into zeroed records.
#include "records/json_codec.h"

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/rfc3339.h"

namespace tolv {
namespace {

using namespace std::string_view_literals;

// Writes "name": after the comma that separates it from an earlier member.
void key(JsonWriter& w, std::string_view name) {
  // The last byte written decides about the comma: directly after '{' there is no earlier member,
  // and after anything else there is one. After {"name":"sda" the key path is therefore appended
  // as ,"path":. The object's '{' must already be in out, because back() on an empty string is
  // undefined.
  w.out += w.out.back() == '{' ? "\""sv : ",\""sv;
  // Names are copied without escaping, so they must be plain literals free of quotes, backslashes
  // and control characters, as every key in this file is.
  w.out += name;
  w.out += "\":"sv;
}

// The field's declared type picks the overload. A plain int field would match several of them
// equally well and not compile.
void member(JsonWriter& w, std::string_view name, const std::string& value) {
  key(w, name);
  writeString(w, value);
}

// Kept apart from the signed overload so that figures above 2^63-1 are not turned negative on the
// way.
void member(JsonWriter& w, std::string_view name, std::uint64_t value) {
  key(w, name);
  writeUint(w, value);
}

void member(JsonWriter& w, std::string_view name, std::int64_t value) {
  key(w, name);
  writeInt(w, value);
}

// A number that cannot be written does not stop the encoding: later members are still appended,
// and finish() then hands out the error in place of the text.
void member(JsonWriter& w, std::string_view name, double value) {
  key(w, name);
  writeDouble(w, value);
}

// A pointer converts to bool before it converts to std::string, so a char array passed as a value
// would land here and not in the string overload. Pass std::string fields only.
void member(JsonWriter& w, std::string_view name, bool value) {
  key(w, name);
  writeBool(w, value);
}

void member(JsonWriter& w, std::string_view name, UtcTime value) {
  key(w, name);
  writeTime(w, value);
}

// The key is written even when the time is absent; writeTime's overload for optionals decides what
// stands in its place.
void member(JsonWriter& w, std::string_view name, const std::optional<UtcTime>& value) {
  key(w, name);
  writeTime(w, value);
}

// A plain vector has no absent state, so an empty one is written as []. T is deduced from both the
// list and writeItem, so writeItem must be a function taking exactly const T&; a lambda would not
// deduce.
template <typename T>
void member(JsonWriter& w, std::string_view name, const std::vector<T>& items,
            void (*writeItem)(JsonWriter&, const T&)) {
  key(w, name);
  w.out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Commas between items are placed here, by index. Each item writer starts with its own '{',
    // which is what keeps the first key inside the item free of a comma.
    if (i > 0) w.out += ',';
    writeItem(w, items[i]);
  }
  w.out += ']';
}

// An absent list is null; a present one, even empty, an array.
template <typename T>
void member(JsonWriter& w, std::string_view name, const std::optional<std::vector<T>>& items,
            void (*writeItem)(JsonWriter&, const T&)) {
  if (items) {
    // The dereferenced list goes to the vector overload above, which writes the key itself;
    // calling key() before the branch would write it twice.
    member(w, name, *items, writeItem);
  } else {
    key(w, name);
    w.out += "null";
  }
}

// The order of the member calls is the order of the bytes in the body, here and in the other item
// writers, so moving a line changes the output.
void writeDiskItem(JsonWriter& w, const DiskInventoryItem& disk) {
  w.out += '{';
  member(w, "name", disk.Name);
  member(w, "path", disk.Path);
  member(w, "model", disk.Model);
  member(w, "serial", disk.Serial);
  member(w, "transport", disk.Transport);
  member(w, "size_bytes", disk.SizeBytes);
  w.out += '}';
}

void writeInterfaceItem(JsonWriter& w, const InterfaceInventoryItem& item) {
  w.out += '{';
  member(w, "name", item.Name);
  w.out += '}';
}

void writePartition(JsonWriter& w, const PartitionUsage& partition) {
  w.out += '{';
  member(w, "name", partition.Name);
  member(w, "path", partition.Path);
  member(w, "mountpoint", partition.Mountpoint);
  member(w, "filesystem", partition.Filesystem);
  member(w, "size_bytes", partition.SizeBytes);
  member(w, "used_bytes", partition.UsedBytes);
  member(w, "total_bytes", partition.TotalBytes);
  member(w, "usage_percent", partition.UsagePercent);
  w.out += '}';
}

// Every figure is written whatever available says; nothing is left out for a disk without SMART
// data.
void writeSmart(JsonWriter& w, const SmartInfo& smart) {
  w.out += '{';
  member(w, "available", smart.Available);
  member(w, "unavailable_reason", smart.UnavailableReason);
  member(w, "health", smart.Health);
  member(w, "temperature_celsius", smart.TemperatureCelsius);
  member(w, "percentage_used", smart.PercentageUsed);
  member(w, "available_spare", smart.AvailableSpare);
  member(w, "power_on_hours", smart.PowerOnHours);
  member(w, "power_cycles", smart.PowerCycles);
  member(w, "unsafe_shutdowns", smart.UnsafeShutdowns);
  member(w, "reallocated_sectors", smart.ReallocatedSectors);
  member(w, "current_pending_sectors", smart.CurrentPendingSectors);
  member(w, "offline_uncorrectable", smart.OfflineUncorrectable);
  member(w, "media_errors", smart.MediaErrors);
  member(w, "full_text", smart.FullText);
  w.out += '}';
}

void writeDiskMetric(JsonWriter& w, const DiskMetric& disk) {
  w.out += '{';
  member(w, "name", disk.Name);
  member(w, "device", disk.Device);
  member(w, "model", disk.Model);
  member(w, "serial", disk.Serial);
  member(w, "size_bytes", disk.SizeBytes);
  member(w, "used_bytes", disk.UsedBytes);
  member(w, "total_bytes", disk.TotalBytes);
  member(w, "usage_percent", disk.UsagePercent);
  member(w, "partitions", disk.Partitions, writePartition);
  // No member overload takes a nested record, so the key and the object are written in two steps.
  // The value's '{' follows the colon directly, and the first key inside sees it and adds no
  // comma.
  key(w, "smart");
  writeSmart(w, disk.Smart);
  w.out += '}';
}

void writeNetworkMetric(JsonWriter& w, const NetworkMetric& network) {
  w.out += '{';
  member(w, "interface_name", network.InterfaceName);
  member(w, "rx_bytes", network.RXBytes);
  member(w, "tx_bytes", network.TXBytes);
  member(w, "rx_bytes_per_sec", network.RXBytesPerSec);
  member(w, "tx_bytes_per_sec", network.TXBytesPerSec);
  w.out += '}';
}

void writeMetrics(JsonWriter& w, const SystemMetrics& metrics) {
  w.out += '{';
  member(w, "cpu_usage_percent", metrics.CPUUsagePercent);
  member(w, "cpu_cores", metrics.CPUCores);
  member(w, "cpu_threads", metrics.CPUThreads);
  member(w, "cpu_model", metrics.CPUModel);
  member(w, "memory_used_bytes", metrics.MemoryUsedBytes);
  member(w, "memory_total_bytes", metrics.MemoryTotalBytes);
  member(w, "memory_usage_percent", metrics.MemoryPercent);
  member(w, "load1", metrics.Load1);
  member(w, "load5", metrics.Load5);
  member(w, "load15", metrics.Load15);
  member(w, "uptime_seconds", metrics.UptimeSeconds);
  // Both lists are plain vectors, so a host without disks or networks sends [] and not null.
  member(w, "disks", metrics.Disks, writeDiskMetric);
  member(w, "networks", metrics.Networks, writeNetworkMetric);
  w.out += '}';
}

void writeSystemdUnit(JsonWriter& w, const SystemdUnit& unit) {
  w.out += '{';
  member(w, "name", unit.Name);
  member(w, "type", unit.Type);
  member(w, "description", unit.Description);
  member(w, "load_state", unit.LoadState);
  member(w, "active_state", unit.ActiveState);
  member(w, "sub_state", unit.SubState);
  member(w, "unit_file_state", unit.UnitFileState);
  w.out += '}';
}

void writeBootEvent(JsonWriter& w, const BootHistoryEvent& event) {
  w.out += '{';
  member(w, "event_type", event.EventType);
  member(w, "started_at", event.StartedAt);
  member(w, "ended_at", event.EndedAt);
  member(w, "status", event.Status);
  member(w, "duration", event.Duration);
  member(w, "source_line", event.SourceLine);
  w.out += '}';
}

void writeLogin(JsonWriter& w, const LoginHistoryItem& login) {
  w.out += '{';
  member(w, "user", login.User);
  member(w, "tty", login.TTY);
  member(w, "remote_host", login.RemoteHost);
  member(w, "started_at", login.StartedAt);
  member(w, "ended_at", login.EndedAt);
  member(w, "status", login.Status);
  member(w, "duration", login.Duration);
  member(w, "source_line", login.SourceLine);
  w.out += '}';
}

void writeKnownCert(JsonWriter& w, const KnownCert& cert) {
  w.out += '{';
  member(w, "name", cert.Name);
  member(w, "fingerprint", cert.Fingerprint);
  w.out += '}';
}

// The text or error is moved out of w, so a writer can be finished only once. The error is looked
// at first: text written around a failed value must not leave as a body.
std::expected<std::string, Error> finish(JsonWriter& w) {
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.out);
}

// Room for the whole body up front: the free-form texts (SMART reports,
// history lines) are most of it, and the keys and figures around them add a
// few hundred bytes per entry.
std::size_t sizeHint(const HeartbeatPayload& record) {
  // Only a reservation: a low guess costs a reallocation, never correctness. With 2 inventory
  // disks, 3 networks and 4 interfaces this part comes to 1024 + 512 + 384 + 256 = 2176 bytes.
  std::size_t size = 1024 + 256 * record.Inventory.Disks.size() + 128 * record.Metrics.Networks.size();
  if (record.Inventory.Interfaces) size += 64 * record.Inventory.Interfaces->size();
  for (const DiskMetric& disk : record.Metrics.Disks) {
    // The extra eighth leaves room for escapes, since a line feed takes two bytes in JSON. A disk
    // with 2 partitions and an 8000-byte report adds 1024 + 512 + 8000 + 1000 = 10536 bytes.
    size += 1024 + 256 * disk.Partitions.size() + disk.Smart.FullText.size() + disk.Smart.FullText.size() / 8;
  }
  return size;
}

// Absent histories add nothing, as they are written as null. 100 units and 10 boot events give 512
// + 25600 + 2560 = 28672 bytes.
std::size_t sizeHint(const CurrentStatePayload& record) {
  std::size_t size = 512 + 256 * record.SystemdUnits.size();
  if (record.BootHistory) size += 256 * record.BootHistory->size();
  if (record.LoginHistory) size += 320 * record.LoginHistory->size();
  return size;
}

// The decoded answers. Field names in errors are the keys from the top.

constexpr std::string_view kTargetKeys[] = {"disks", "interfaces"};
// A key's position in these arrays is the index that the decoding lambdas below branch on, so an
// array and its lambda must be changed together.
constexpr std::string_view kHeartbeatResponseKeys[] = {"status", "monitoring"};
constexpr std::string_view kSyncedCertKeys[] = {"name", "fullchain_pem", "privkey_pem", "fingerprint",
                                                "updated_at"};
constexpr std::string_view kCertSyncResponseKeys[] = {"certs", "remove_certs", "post_issue_script",
                                                      "updates_available"};

// Real answers name a few dozen disks, interfaces or certificates, each name
// short (a certificate's becomes a directory name). A list past these bounds
// would only grow the agent: the entries beyond them are checked like any
// other and then dropped.
constexpr std::size_t kMaxListEntries = 4096;
// Counted in bytes, not characters; a name of exactly 255 bytes is still kept.
constexpr std::size_t kMaxNameBytes = 255;

// As decodeList, keeping at most kMaxListEntries elements for which
// keep(element) holds.
template <typename T, typename DecodeElement, typename Keep>
bool decodeBoundedList(JsonReader& r, std::string_view field, std::optional<std::vector<T>>& items,
                       DecodeElement&& decodeElement, Keep&& keep) {
  // The answer keeps null and [] apart: null leaves the optional empty, while [] becomes a present
  // list with no entries.
  items.reset();
  bool present = false;
  if (!expectKindOrNull(r, field, JsonKind::Array, present)) return false;
  // expectKindOrNull has already consumed the null, so the reader stands behind the value as after
  // a normal list.
  if (!present) return true;
  // The list is made present before the first element is read, which is how [] ends as an empty
  // vector.
  std::vector<T>& kept = items.emplace();
  return forEachElement(r, [&](JsonReader& reader) {
    // Each round needs a fresh element. decodeSyncedCert does not reset its record, so with a
    // shared one a certificate lacking a key would inherit the previous certificate's value.
    T element{};
    if (!decodeElement(reader, element)) return false;
    // Decoding comes before this test, so a malformed element fails the whole list even past the
    // bound. Only kept elements count: of 5000 acceptable names the first 4096 stay, and a
    // rejected name takes no place.
    if (kept.size() < kMaxListEntries && keep(element)) kept.push_back(std::move(element));
    return true;
  });
}

// An overlong name is dropped without an error and its neighbours stay. A null element decodes to
// an empty string, which passes the length test and is kept.
bool decodeNameList(JsonReader& r, std::string_view field, std::optional<std::vector<std::string>>& names) {
  return decodeBoundedList(
      r, field, names, [field](JsonReader& reader, std::string& name) { return decodeText(reader, field, name); },
      [](const std::string& name) { return name.size() <= kMaxNameBytes; });
}

// Null is accepted and leaves the zero time, so a caller cannot tell it from a time that was never
// set.
bool decodeTime(JsonReader& r, std::string_view field, UtcTime& time) {
  time = {};
  bool present = false;
  std::string text;
  if (!expectKindOrNull(r, field, JsonKind::String, present)) return false;
  if (!present) return true;
  if (!readString(r, text)) return false;
  const auto parsed = parseRfc3339(text);
  if (!parsed) return failJson(r, "json: " + std::string(field) + " is not an RFC 3339 date-time");
  time = *parsed;
  return true;
}

// The reset makes a list whose key does not appear come out as absent. Index 0 is disks and 1 is
// interfaces, as in kTargetKeys.
bool decodeTargets(JsonReader& r, MonitoringTargets& targets) {
  targets = {};
  return decodeObject(r, "monitoring", kTargetKeys, [&](std::size_t index) {
    return index == 0 ? decodeNameList(r, "monitoring.disks", targets.Disks)
                    : decodeNameList(r, "monitoring.interfaces", targets.Interfaces);
  });
}

// Fills only the members it meets and relies on the caller to pass a zeroed cert, which
// decodeBoundedList does.
bool decodeSyncedCert(JsonReader& r, SyncedCert& cert) {
  return decodeObject(r, "certs", kSyncedCertKeys, [&](std::size_t index) {
    switch (index) {
      case 0: return decodeText(r, "certs.name", cert.Name);
      case 1: return decodeText(r, "certs.fullchain_pem", cert.FullchainPEM);
      case 2: return decodeText(r, "certs.privkey_pem", cert.PrivkeyPEM);
      case 3: return decodeText(r, "certs.fingerprint", cert.Fingerprint);
      // Stands for index 4, updated_at. A key added to the end of kSyncedCertKeys without its own
      // case would be decoded as a time.
      default: return decodeTime(r, "certs.updated_at", cert.UpdatedAt);
    }
  });
}

}  // namespace

// The small system and inventory objects are written in place, the larger metrics object by its
// own function. Errors raised anywhere inside gather in the one writer and surface in finish().
std::expected<std::string, Error> encodeJson(const HeartbeatPayload& record) {
  JsonWriter w;
  w.out.reserve(sizeHint(record));
  w.out += '{';
  member(w, "timestamp", record.Timestamp);
  member(w, "hostname", record.Hostname);
  member(w, "version", record.Version);
  member(w, "heartbeat_seq", record.HeartbeatSeq);
  key(w, "system");
  // The brace must come right after the key: it is the byte that makes kernel_version start
  // without a comma, while the closing '}' makes inventory start with one.
  w.out += '{';
  member(w, "kernel_version", record.System.KernelVersion);
  member(w, "restart_required", record.System.RestartRequired);
  w.out += '}';
  key(w, "inventory");
  w.out += '{';
  member(w, "disks", record.Inventory.Disks, writeDiskItem);
  member(w, "interfaces", record.Inventory.Interfaces, writeInterfaceItem);
  w.out += '}';
  key(w, "metrics");
  writeMetrics(w, record.Metrics);
  w.out += '}';
  return finish(w);
}

// systemd_units is a list that is always present, [] when empty, whereas each history can be
// absent and is then null.
std::expected<std::string, Error> encodeJson(const CurrentStatePayload& record) {
  JsonWriter w;
  w.out.reserve(sizeHint(record));
  w.out += '{';
  member(w, "timestamp", record.Timestamp);
  member(w, "hostname", record.Hostname);
  member(w, "version", record.Version);
  member(w, "boot_time", record.BootTime);
  member(w, "uptime_seconds", record.UptimeSeconds);
  member(w, "systemd_units", record.SystemdUnits, writeSystemdUnit);
  member(w, "boot_history", record.BootHistory, writeBootEvent);
  member(w, "login_history", record.LoginHistory, writeLogin);
  w.out += '}';
  return finish(w);
}

std::expected<std::string, Error> encodeJson(const CertSyncRequest& record) {
  JsonWriter w;
  w.out += '{';
  member(w, "known_certs", record.KnownCerts, writeKnownCert);
  w.out += '}';
  return finish(w);
}

// decodeObject's own result is not used, because a failure at any depth is stored in r.error and
// an empty r.error means success. Nothing checks that the input ends after the object.
std::optional<Error> decodeJson(std::string_view body, HeartbeatResponse& record) {
  record = {};
  JsonReader r{body};
  decodeObject(r, "HeartbeatResponse", kHeartbeatResponseKeys, [&](std::size_t index) {
    return index == 0 ? decodeText(r, "status", record.Status) : decodeTargets(r, record.Monitoring);
  });
  return r.error;
}

std::optional<Error> decodeJson(std::string_view body, CertSyncResponse& record) {
  record = {};
  JsonReader r{body};
  decodeObject(r, "CertSyncResponse", kCertSyncResponseKeys, [&](std::size_t index) {
    switch (index) {
      case 0:
        // Certificates are limited by count alone, since this keep accepts every element. A fault
        // in one certificate fails the whole answer.
        return decodeBoundedList(r, "certs", record.Certs, decodeSyncedCert,
                                 [](const SyncedCert&) { return true; });
      case 1: return decodeNameList(r, "remove_certs", record.RemoveCerts);
      case 2: return decodeText(r, "post_issue_script", record.PostIssueScript);
      // Stands for index 3, updates_available; a fifth key would need a case of its own before it.
      default: return decodeBool(r, "updates_available", record.UpdatesAvailable);
    }
  });
  return r.error;
}

}  // namespace tolv
