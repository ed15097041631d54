// Throughput of the JSON codec on its heaviest bodies: a heartbeat full of
// SMART reports and a current state of many units going out, and a
// certificate answer full of PEM texts coming in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "records/json_codec.h"
#include "records/json_writer.h"

namespace tolv {
namespace {

// About size bytes of smartctl-like report: table lines, each ending in "\n".
std::string smartReport(std::size_t size) {
  std::string text = "=== START OF READ SMART DATA SECTION ===\nSMART overall-health self-assessment test result: PASSED\n";
  for (int id = 1; text.size() < size; ++id) {
    text += "  " + std::to_string(id % 256) +
            " Raw_Read_Error_Rate     0x002f   100   100   051    Pre-fail  Always       -       " +
            std::to_string(id * 7919) + "\n";
  }
  // The loop adds whole rows until the text is long enough, so this cut gives exactly size bytes
  // and may end the last row in the middle.
  text.resize(size);
  return text;
}

// size bytes of PEM: base64 lines of 64 characters between the armour lines.
std::string pem(std::size_t size, const std::string& label) {
  std::string text = "-----BEGIN " + label + "-----\n";
  const std::string end = "-----END " + label + "-----\n";
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Counting the end line here leaves room for it within size. The newline added after the loop
  // keeps it on a line of its own when the last base64 line is short.
  for (std::size_t i = 0; text.size() + end.size() < size; ++i) {
    // The i / 7 term makes the lines differ: i * 37 alone repeats every 64 characters, so each
    // line would be the same. Index 1 gives 37, 'l'; index 7 gives 260 % 64 = 4, 'E'.
    text += kBase64[(i * 37 + i / 7) % 64];
    if (i % 64 == 63) text += '\n';
  }
  return text + "\n" + end;
}

// The sixteen reports of 8192 bytes make up most of the body: 128 KiB of text before their
// newlines are escaped.
HeartbeatPayload heavyHeartbeat() {
  HeartbeatPayload p;
  p.Timestamp = {1709622489, 123456789};
  p.Hostname = "storage-node-17.example.net";
  p.Version = "0.1.10";
  p.HeartbeatSeq = 123456;
  p.System = {"6.1.0-18-amd64", false};
  // The interface list must hold a value before the second loop appends through ->, which is
  // undefined on an empty optional.
  p.Inventory.Interfaces.emplace();
  // Seventeen significant digits are the most a double needs to read back exactly, so this is a
  // long case for number formatting.
  p.Metrics.CPUUsagePercent = 37.254901960784316;
  p.Metrics.CPUCores = 32;
  p.Metrics.CPUThreads = 64;
  p.Metrics.CPUModel = "AMD EPYC 7543 32-Core Processor";
  p.Metrics.MemoryUsedBytes = 107374182400;
  p.Metrics.MemoryTotalBytes = 274877906944;
  // Agrees with the two byte counts above: 100 GiB of 256 GiB is exactly 39.0625 %.
  p.Metrics.MemoryPercent = 39.0625;
  p.Metrics.Load1 = 12.42;
  p.Metrics.Load5 = 11.07;
  p.Metrics.Load15 = 10.5;
  p.Metrics.UptimeSeconds = 8640000;
  for (int i = 0; i < 16; ++i) {
    // One letter per disk, sda to sdp for 16 disks; a count above 26 would run past 'z'.
    const std::string name = "sd" + std::string(1, static_cast<char>('a' + i));
    p.Inventory.Disks.push_back({name, "/dev/" + name, "ST16000NM001G-2KK103", "ZL2" + std::to_string(i), "sata",
                                 16000900661248});
    DiskMetric disk;
    disk.Name = name;
    disk.Device = "/dev/" + name;
    disk.Model = "ST16000NM001G-2KK103";
    disk.Serial = "ZL2" + std::to_string(i);
    disk.SizeBytes = 16000900661248;
    disk.UsedBytes = 9000000000000;
    disk.TotalBytes = 15000000000000;
    disk.UsagePercent = 60;
    disk.Partitions = {{name + "1", "/dev/" + name + "1", "/srv/" + name, "xfs", 16000900661248, 9000000000000,
                        15000000000000, 60}};
    disk.Smart.Available = true;
    disk.Smart.Health = "PASSED";
    disk.Smart.TemperatureCelsius = 34;
    disk.Smart.PowerOnHours = 23000;
    disk.Smart.FullText = smartReport(8192);
    // The move spares a copy of the 8 KiB report, so nothing may read disk after it.
    p.Metrics.Disks.push_back(std::move(disk));
  }
  for (int i = 0; i < 32; ++i) {
    const std::string name = "ens" + std::to_string(i);
    p.Inventory.Interfaces->push_back({name});
    p.Metrics.Networks.push_back({name, 987654321012, 123456789012, 1234567.8, 7654321.25});
  }
  return p;
}

// The fixed JSON is appended raw, while names and PEM texts go through writeString because a raw
// newline is not allowed inside a JSON string. The 200 PEM texts of about 4 KiB come to some 800
// KiB before escaping.
std::string heavyCertAnswer() {
  JsonWriter w;
  w.out = "{\"certs\":[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) w.out += ',';
    w.out += "{\"name\":";
    writeString(w, "host" + std::to_string(i) + ".example.com");
    w.out += ",\"fullchain_pem\":";
    writeString(w, pem(4096, "CERTIFICATE"));
    w.out += ",\"privkey_pem\":";
    writeString(w, pem(4096, "PRIVATE KEY"));
    w.out += ",\"fingerprint\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"";
    w.out += ",\"updated_at\":\"2024-03-05T07:08:09.123456Z\"}";
  }
  w.out += "],\"remove_certs\":[\"old.example.com\"],\"post_issue_script\":\"systemctl reload nginx\",";
  w.out += "\"updates_available\":true}";
  return w.out;
}

// The caller builds the payload before the timed loop, so only encodeJson and the release of its
// result are measured.
template <typename Payload>
void encode(benchmark::State& state, const Payload& payload) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = encodeJson(payload);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  // The rate counts JSON bytes produced. The payload is const, so the last body's size stands for
  // every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeHeartbeat(benchmark::State& state) { encode(state, heavyHeartbeat()); }
BENCHMARK(BM_EncodeHeartbeat);

// units units shaped as bench/scale.py lists them, and its boot and login history.
CurrentStatePayload currentState(int units) {
  static constexpr const char* kTypes[] = {"service", "socket", "timer", "mount",
                                           "path",    "target", "automount", "swap"};
  CurrentStatePayload p;
  p.Timestamp = {1709622489, 123456789};
  p.Hostname = "storage-node-17.example.net";
  p.Version = "1.0.0";
  p.BootTime = {1709600000, 0};
  // Boot time plus uptime gives the timestamp: 1709600000 + 22489 = 1709622489.
  p.UptimeSeconds = 22489;
  for (int i = 0; i < units; ++i) {
    std::string number = std::to_string(i);
    // Pads to five digits, 42 becoming 00042. The min keeps the unsigned subtraction from wrapping
    // on longer numbers: 100000 gets no zeros.
    number.insert(0, 5 - std::min<std::size_t>(5, number.size()), '0');
    const char* type = kTypes[i % 8];
    // The type repeats every 8 units and the state every 3, so each run of 24 units holds every
    // pairing once.
    p.SystemdUnits.push_back({"fake-unit-" + number + "." + type, type,
                              "Fake unit number " + std::to_string(i) + " for the benchmark", "loaded",
                              i % 3 == 0 ? "active" : i % 3 == 1 ? "inactive" : "failed",
                              i % 3 == 0 ? "running" : i % 3 == 1 ? "dead" : "failed",
                              i % 3 == 0 ? "enabled" : i % 3 == 1 ? "disabled" : "static"});
  }
  auto& boots = p.BootHistory.emplace();
  for (int i = 0; i < 20; ++i) {
    boots.push_back({"reboot", UtcTime{1709600000 + i, 0}, UtcTime{1709700000 + i, 0}, "completed", "22:58",
                     "reboot   system boot  6.1.0-18-amd64   Thu Feb  1 10:01:30 2024 - Fri Feb  2 09:00:00 2024  (22:58)"});
  }
  auto& logins = p.LoginHistory.emplace();
  for (int i = 0; i < 20; ++i) {
    logins.push_back({"alice", "pts/0", "192.0.2.7", UtcTime{1709600000 + i, 0}, UtcTime{1709700000 + i, 0},
                      "completed", "01:00",
                      "alice    pts/0      192.0.2.7          Tue Feb 13 08:00:02 2024 - Tue Feb 13 09:00:45 2024  (01:00)"});
  }
  return p;
}

void BM_EncodeCurrentState(benchmark::State& state) {
  encode(state, currentState(static_cast<int>(state.range(0))));
}
// Two sizes ten times apart show whether the time grows in step with the unit count.
BENCHMARK(BM_EncodeCurrentState)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_DecodeCertSyncResponse(benchmark::State& state) {
  const std::string body = heavyCertAnswer();
  for (auto _ : state) {
    // A fresh record per iteration means no strings or capacity are carried over, so allocating
    // and freeing them is part of the measured time.
    CertSyncResponse response;
    const auto error = decodeJson(body, response);
    // A rejected body marks the run as failed with the decoder's message, so it does not pass for
    // a throughput figure.
    if (error) state.SkipWithError(error->message.c_str());
    benchmark::DoNotOptimize(response);
  }
  // Here the rate counts JSON bytes read, not the size of the decoded record.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeCertSyncResponse);

}  // namespace
}  // namespace tolv
