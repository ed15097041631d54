// The mapping between the wire records and JSON: keys in the order the server
// expects, every key always written, absent lists as null; answers decoded
// member by member into zeroed records.
#include "records/json_codec.h"

#include <span>

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/rfc3339.h"

namespace tolv {
namespace {

template <typename T>
void writeList(JsonWriter& w, const std::vector<T>& items, void (*writeItem)(JsonWriter&, const T&)) {
  w.out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) w.out += ',';
    writeItem(w, items[i]);
  }
  w.out += ']';
}

template <typename T>
void writeList(JsonWriter& w, const std::optional<std::vector<T>>& items, void (*writeItem)(JsonWriter&, const T&)) {
  if (items) {
    writeList(w, *items, writeItem);
  } else {
    w.out += "null";
  }
}

void writeDiskItem(JsonWriter& w, const DiskInventoryItem& disk) {
  w.out += "{\"name\":";
  writeString(w, disk.Name);
  w.out += ",\"path\":";
  writeString(w, disk.Path);
  w.out += ",\"model\":";
  writeString(w, disk.Model);
  w.out += ",\"serial\":";
  writeString(w, disk.Serial);
  w.out += ",\"transport\":";
  writeString(w, disk.Transport);
  w.out += ",\"size_bytes\":";
  writeUint(w, disk.SizeBytes);
  w.out += '}';
}

void writeInterfaceItem(JsonWriter& w, const InterfaceInventoryItem& item) {
  w.out += "{\"name\":";
  writeString(w, item.Name);
  w.out += '}';
}

void writePartition(JsonWriter& w, const PartitionUsage& partition) {
  w.out += "{\"name\":";
  writeString(w, partition.Name);
  w.out += ",\"path\":";
  writeString(w, partition.Path);
  w.out += ",\"mountpoint\":";
  writeString(w, partition.Mountpoint);
  w.out += ",\"filesystem\":";
  writeString(w, partition.Filesystem);
  w.out += ",\"size_bytes\":";
  writeUint(w, partition.SizeBytes);
  w.out += ",\"used_bytes\":";
  writeUint(w, partition.UsedBytes);
  w.out += ",\"total_bytes\":";
  writeUint(w, partition.TotalBytes);
  w.out += ",\"usage_percent\":";
  writeDouble(w, partition.UsagePercent);
  w.out += '}';
}

void writeSmart(JsonWriter& w, const SmartInfo& smart) {
  w.out += "{\"available\":";
  writeBool(w, smart.Available);
  w.out += ",\"unavailable_reason\":";
  writeString(w, smart.UnavailableReason);
  w.out += ",\"health\":";
  writeString(w, smart.Health);
  w.out += ",\"temperature_celsius\":";
  writeInt(w, smart.TemperatureCelsius);
  w.out += ",\"percentage_used\":";
  writeUint(w, smart.PercentageUsed);
  w.out += ",\"available_spare\":";
  writeUint(w, smart.AvailableSpare);
  w.out += ",\"power_on_hours\":";
  writeUint(w, smart.PowerOnHours);
  w.out += ",\"power_cycles\":";
  writeUint(w, smart.PowerCycles);
  w.out += ",\"unsafe_shutdowns\":";
  writeUint(w, smart.UnsafeShutdowns);
  w.out += ",\"reallocated_sectors\":";
  writeUint(w, smart.ReallocatedSectors);
  w.out += ",\"current_pending_sectors\":";
  writeUint(w, smart.CurrentPendingSectors);
  w.out += ",\"offline_uncorrectable\":";
  writeUint(w, smart.OfflineUncorrectable);
  w.out += ",\"media_errors\":";
  writeUint(w, smart.MediaErrors);
  w.out += ",\"full_text\":";
  writeString(w, smart.FullText);
  w.out += '}';
}

void writeDiskMetric(JsonWriter& w, const DiskMetric& disk) {
  w.out += "{\"name\":";
  writeString(w, disk.Name);
  w.out += ",\"device\":";
  writeString(w, disk.Device);
  w.out += ",\"model\":";
  writeString(w, disk.Model);
  w.out += ",\"serial\":";
  writeString(w, disk.Serial);
  w.out += ",\"size_bytes\":";
  writeUint(w, disk.SizeBytes);
  w.out += ",\"used_bytes\":";
  writeUint(w, disk.UsedBytes);
  w.out += ",\"total_bytes\":";
  writeUint(w, disk.TotalBytes);
  w.out += ",\"usage_percent\":";
  writeDouble(w, disk.UsagePercent);
  w.out += ",\"partitions\":";
  writeList(w, disk.Partitions, writePartition);
  w.out += ",\"smart\":";
  writeSmart(w, disk.Smart);
  w.out += '}';
}

void writeNetworkMetric(JsonWriter& w, const NetworkMetric& network) {
  w.out += "{\"interface_name\":";
  writeString(w, network.InterfaceName);
  w.out += ",\"rx_bytes\":";
  writeUint(w, network.RXBytes);
  w.out += ",\"tx_bytes\":";
  writeUint(w, network.TXBytes);
  w.out += ",\"rx_bytes_per_sec\":";
  writeDouble(w, network.RXBytesPerSec);
  w.out += ",\"tx_bytes_per_sec\":";
  writeDouble(w, network.TXBytesPerSec);
  w.out += '}';
}

void writeMetrics(JsonWriter& w, const SystemMetrics& metrics) {
  w.out += "{\"cpu_usage_percent\":";
  writeDouble(w, metrics.CPUUsagePercent);
  w.out += ",\"cpu_cores\":";
  writeInt(w, metrics.CPUCores);
  w.out += ",\"cpu_threads\":";
  writeInt(w, metrics.CPUThreads);
  w.out += ",\"cpu_model\":";
  writeString(w, metrics.CPUModel);
  w.out += ",\"memory_used_bytes\":";
  writeUint(w, metrics.MemoryUsedBytes);
  w.out += ",\"memory_total_bytes\":";
  writeUint(w, metrics.MemoryTotalBytes);
  w.out += ",\"memory_usage_percent\":";
  writeDouble(w, metrics.MemoryPercent);
  w.out += ",\"load1\":";
  writeDouble(w, metrics.Load1);
  w.out += ",\"load5\":";
  writeDouble(w, metrics.Load5);
  w.out += ",\"load15\":";
  writeDouble(w, metrics.Load15);
  w.out += ",\"uptime_seconds\":";
  writeUint(w, metrics.UptimeSeconds);
  w.out += ",\"disks\":";
  writeList(w, metrics.Disks, writeDiskMetric);
  w.out += ",\"networks\":";
  writeList(w, metrics.Networks, writeNetworkMetric);
  w.out += '}';
}

void writeSystemdUnit(JsonWriter& w, const SystemdUnit& unit) {
  w.out += "{\"name\":";
  writeString(w, unit.Name);
  w.out += ",\"type\":";
  writeString(w, unit.Type);
  w.out += ",\"description\":";
  writeString(w, unit.Description);
  w.out += ",\"load_state\":";
  writeString(w, unit.LoadState);
  w.out += ",\"active_state\":";
  writeString(w, unit.ActiveState);
  w.out += ",\"sub_state\":";
  writeString(w, unit.SubState);
  w.out += ",\"unit_file_state\":";
  writeString(w, unit.UnitFileState);
  w.out += '}';
}

void writeBootEvent(JsonWriter& w, const BootHistoryEvent& event) {
  w.out += "{\"event_type\":";
  writeString(w, event.EventType);
  w.out += ",\"started_at\":";
  writeTime(w, event.StartedAt);
  w.out += ",\"ended_at\":";
  writeTime(w, event.EndedAt);
  w.out += ",\"status\":";
  writeString(w, event.Status);
  w.out += ",\"duration\":";
  writeString(w, event.Duration);
  w.out += ",\"source_line\":";
  writeString(w, event.SourceLine);
  w.out += '}';
}

void writeLogin(JsonWriter& w, const LoginHistoryItem& login) {
  w.out += "{\"user\":";
  writeString(w, login.User);
  w.out += ",\"tty\":";
  writeString(w, login.TTY);
  w.out += ",\"remote_host\":";
  writeString(w, login.RemoteHost);
  w.out += ",\"started_at\":";
  writeTime(w, login.StartedAt);
  w.out += ",\"ended_at\":";
  writeTime(w, login.EndedAt);
  w.out += ",\"status\":";
  writeString(w, login.Status);
  w.out += ",\"duration\":";
  writeString(w, login.Duration);
  w.out += ",\"source_line\":";
  writeString(w, login.SourceLine);
  w.out += '}';
}

void writeKnownCert(JsonWriter& w, const KnownCert& cert) {
  w.out += "{\"name\":";
  writeString(w, cert.Name);
  w.out += ",\"fingerprint\":";
  writeString(w, cert.Fingerprint);
  w.out += '}';
}

std::expected<std::string, Error> finish(JsonWriter& w) {
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.out);
}

// Room for the whole body up front: the free-form texts (SMART reports,
// history lines) are most of it, and the keys and figures around them add a
// few hundred bytes per entry.
std::size_t sizeHint(const HeartbeatPayload& record) {
  std::size_t size = 1024 + 256 * record.Inventory.Disks.size() + 128 * record.Metrics.Networks.size();
  if (record.Inventory.Interfaces) size += 64 * record.Inventory.Interfaces->size();
  for (const DiskMetric& disk : record.Metrics.Disks) {
    size += 1024 + 256 * disk.Partitions.size() + disk.Smart.FullText.size() + disk.Smart.FullText.size() / 8;
  }
  return size;
}

std::size_t sizeHint(const CurrentStatePayload& record) {
  std::size_t size = 512 + 256 * record.SystemdUnits.size();
  if (record.BootHistory) size += 256 * record.BootHistory->size();
  if (record.LoginHistory) size += 320 * record.LoginHistory->size();
  return size;
}

// The decoded answers. Field names in errors are the keys from the top.

constexpr std::string_view kTargetKeys[] = {"disks", "interfaces"};
constexpr std::string_view kHeartbeatResponseKeys[] = {"status", "monitoring"};
constexpr std::string_view kSyncedCertKeys[] = {"name", "fullchain_pem", "privkey_pem", "fingerprint",
                                                "updated_at"};
constexpr std::string_view kCertSyncResponseKeys[] = {"certs", "remove_certs", "post_issue_script",
                                                      "updates_available"};

bool decodeTextList(JsonReader& r, std::string_view field, std::optional<std::vector<std::string>>& texts) {
  return decodeList(r, field, texts, [field](JsonReader& reader, std::string& text) {
    return decodeText(reader, field, text);
  });
}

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

bool decodeTargets(JsonReader& r, MonitoringTargets& targets) {
  targets = {};
  return decodeObject(r, "monitoring", kTargetKeys, [&](std::size_t key) {
    return key == 0 ? decodeTextList(r, "monitoring.disks", targets.Disks)
                    : decodeTextList(r, "monitoring.interfaces", targets.Interfaces);
  });
}

bool decodeSyncedCert(JsonReader& r, SyncedCert& cert) {
  return decodeObject(r, "certs", kSyncedCertKeys, [&](std::size_t key) {
    switch (key) {
      case 0: return decodeText(r, "certs.name", cert.Name);
      case 1: return decodeText(r, "certs.fullchain_pem", cert.FullchainPEM);
      case 2: return decodeText(r, "certs.privkey_pem", cert.PrivkeyPEM);
      case 3: return decodeText(r, "certs.fingerprint", cert.Fingerprint);
      default: return decodeTime(r, "certs.updated_at", cert.UpdatedAt);
    }
  });
}

}  // namespace

std::expected<std::string, Error> encodeJson(const HeartbeatPayload& record) {
  JsonWriter w;
  w.out.reserve(sizeHint(record));
  w.out += "{\"timestamp\":";
  writeTime(w, record.Timestamp);
  w.out += ",\"hostname\":";
  writeString(w, record.Hostname);
  w.out += ",\"version\":";
  writeString(w, record.Version);
  w.out += ",\"heartbeat_seq\":";
  writeUint(w, record.HeartbeatSeq);
  w.out += ",\"system\":{\"kernel_version\":";
  writeString(w, record.System.KernelVersion);
  w.out += ",\"restart_required\":";
  writeBool(w, record.System.RestartRequired);
  w.out += "},\"inventory\":{\"disks\":";
  writeList(w, record.Inventory.Disks, writeDiskItem);
  w.out += ",\"interfaces\":";
  writeList(w, record.Inventory.Interfaces, writeInterfaceItem);
  w.out += "},\"metrics\":";
  writeMetrics(w, record.Metrics);
  w.out += '}';
  return finish(w);
}

std::expected<std::string, Error> encodeJson(const CurrentStatePayload& record) {
  JsonWriter w;
  w.out.reserve(sizeHint(record));
  w.out += "{\"timestamp\":";
  writeTime(w, record.Timestamp);
  w.out += ",\"hostname\":";
  writeString(w, record.Hostname);
  w.out += ",\"version\":";
  writeString(w, record.Version);
  w.out += ",\"boot_time\":";
  writeTime(w, record.BootTime);
  w.out += ",\"uptime_seconds\":";
  writeUint(w, record.UptimeSeconds);
  w.out += ",\"systemd_units\":";
  writeList(w, record.SystemdUnits, writeSystemdUnit);
  w.out += ",\"boot_history\":";
  writeList(w, record.BootHistory, writeBootEvent);
  w.out += ",\"login_history\":";
  writeList(w, record.LoginHistory, writeLogin);
  w.out += '}';
  return finish(w);
}

std::expected<std::string, Error> encodeJson(const CertSyncRequest& record) {
  JsonWriter w;
  w.out += "{\"known_certs\":";
  writeList(w, record.KnownCerts, writeKnownCert);
  w.out += '}';
  return finish(w);
}

std::optional<Error> decodeJson(std::string_view body, HeartbeatResponse& record) {
  record = {};
  JsonReader r{body};
  decodeObject(r, "HeartbeatResponse", kHeartbeatResponseKeys, [&](std::size_t key) {
    return key == 0 ? decodeText(r, "status", record.Status) : decodeTargets(r, record.Monitoring);
  });
  return r.error;
}

std::optional<Error> decodeJson(std::string_view body, CertSyncResponse& record) {
  record = {};
  JsonReader r{body};
  decodeObject(r, "CertSyncResponse", kCertSyncResponseKeys, [&](std::size_t key) {
    switch (key) {
      case 0: return decodeList(r, "certs", record.Certs, decodeSyncedCert);
      case 1: return decodeTextList(r, "remove_certs", record.RemoveCerts);
      case 2: return decodeText(r, "post_issue_script", record.PostIssueScript);
      default: return decodeBool(r, "updates_available", record.UpdatesAvailable);
    }
  });
  return r.error;
}

}  // namespace tolv
