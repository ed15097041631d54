// Every record that crosses the wire between the agent and the server. Plain
// data; the JSON form lives in records/json_codec.h. A list that may be
// absent (encoded as null) is an optional vector; a list that is always
// present is a plain vector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace tolv {

inline constexpr const char* Version = "0.1.10";

struct AgentSystemInfo {
  std::string KernelVersion;
  bool RestartRequired = false;
};

struct DiskInventoryItem {
  std::string Name;
  std::string Path;
  std::string Model;
  std::string Serial;
  std::string Transport;
  std::uint64_t SizeBytes = 0;
};

struct InterfaceInventoryItem {
  std::string Name;
};

struct AgentInventory {
  std::vector<DiskInventoryItem> Disks;
  std::optional<std::vector<InterfaceInventoryItem>> Interfaces;
};

struct SmartInfo {
  bool Available = false;
  std::string UnavailableReason;
  std::string Health;
  std::int64_t TemperatureCelsius = 0;
  std::uint64_t PercentageUsed = 0;
  std::uint64_t AvailableSpare = 0;
  std::uint64_t PowerOnHours = 0;
  std::uint64_t PowerCycles = 0;
  std::uint64_t UnsafeShutdowns = 0;
  std::uint64_t ReallocatedSectors = 0;
  std::uint64_t CurrentPendingSectors = 0;
  std::uint64_t OfflineUncorrectable = 0;
  std::uint64_t MediaErrors = 0;
  std::string FullText;
};

struct PartitionUsage {
  std::string Name;
  std::string Path;
  std::string Mountpoint;
  std::string Filesystem;
  std::uint64_t SizeBytes = 0;
  std::uint64_t UsedBytes = 0;
  std::uint64_t TotalBytes = 0;
  double UsagePercent = 0;
};

struct DiskMetric {
  std::string Name;
  std::string Device;
  std::string Model;
  std::string Serial;
  std::uint64_t SizeBytes = 0;
  std::uint64_t UsedBytes = 0;
  std::uint64_t TotalBytes = 0;
  double UsagePercent = 0;
  std::vector<PartitionUsage> Partitions;
  SmartInfo Smart;
};

struct NetworkMetric {
  std::string InterfaceName;
  std::uint64_t RXBytes = 0;
  std::uint64_t TXBytes = 0;
  double RXBytesPerSec = 0;
  double TXBytesPerSec = 0;
};

struct SystemMetrics {
  double CPUUsagePercent = 0;
  std::int64_t CPUCores = 0;
  std::int64_t CPUThreads = 0;
  std::string CPUModel;
  std::uint64_t MemoryUsedBytes = 0;
  std::uint64_t MemoryTotalBytes = 0;
  double MemoryPercent = 0;  // key "memory_usage_percent"
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  std::uint64_t UptimeSeconds = 0;
  std::vector<DiskMetric> Disks;
  std::vector<NetworkMetric> Networks;
};

struct HeartbeatPayload {
  UtcTime Timestamp;
  std::string Hostname;
  std::string Version;
  std::uint64_t HeartbeatSeq = 0;
  AgentSystemInfo System;
  AgentInventory Inventory;
  SystemMetrics Metrics;
};

struct MonitoringTargets {
  std::optional<std::vector<std::string>> Disks;
  std::optional<std::vector<std::string>> Interfaces;
};

struct HeartbeatResponse {
  std::string Status;
  MonitoringTargets Monitoring;
};

struct SystemdUnit {
  std::string Name;
  std::string Type;
  std::string Description;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;
  std::string UnitFileState;
};

struct BootHistoryEvent {
  std::string EventType;
  std::optional<UtcTime> StartedAt;
  std::optional<UtcTime> EndedAt;
  std::string Status;
  std::string Duration;
  std::string SourceLine;
};

struct LoginHistoryItem {
  std::string User;
  std::string TTY;
  std::string RemoteHost;
  std::optional<UtcTime> StartedAt;
  std::optional<UtcTime> EndedAt;
  std::string Status;
  std::string Duration;
  std::string SourceLine;
};

struct CurrentStatePayload {
  UtcTime Timestamp;
  std::string Hostname;
  std::string Version;
  std::optional<UtcTime> BootTime;
  std::uint64_t UptimeSeconds = 0;
  std::vector<SystemdUnit> SystemdUnits;
  std::optional<std::vector<BootHistoryEvent>> BootHistory;
  std::optional<std::vector<LoginHistoryItem>> LoginHistory;
};

struct KnownCert {
  std::string Name;
  std::string Fingerprint;
};

struct CertSyncRequest {
  std::optional<std::vector<KnownCert>> KnownCerts;
};

struct SyncedCert {
  std::string Name;
  std::string FullchainPEM;
  std::string PrivkeyPEM;
  std::string Fingerprint;
  UtcTime UpdatedAt;
};

struct CertSyncResponse {
  std::optional<std::vector<SyncedCert>> Certs;
  std::optional<std::vector<std::string>> RemoveCerts;
  std::string PostIssueScript;
  bool UpdatesAvailable = false;
};

}  // namespace tolv
