// The wire records both ways: whole sent records to the byte (key order, null
// against [], nesting) and the server's answers under the tolerant reading
// rules, including bodies that are cut off, malformed or hostile.
#include "records/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tolv {
namespace {

using Texts = std::optional<std::vector<std::string>>;

Texts list(std::vector<std::string> texts) { return texts; }

HeartbeatPayload smallHeartbeat() {
  HeartbeatPayload p;
  p.Timestamp = {1709622489, 500000000};
  p.Hostname = "web-1";
  p.Version = "0.1.10";
  p.HeartbeatSeq = 7;
  p.System = {"6.1.0-18-amd64", true};
  p.Inventory.Disks = {{"sda", "/dev/sda", "SSD 870", "S5Y", "sata", 500107862016}};
  p.Metrics.CPUUsagePercent = 12.5;
  p.Metrics.CPUCores = 4;
  p.Metrics.CPUThreads = 8;
  p.Metrics.CPUModel = "Xeon Gold";
  p.Metrics.MemoryUsedBytes = 2147483648;
  p.Metrics.MemoryTotalBytes = 8589934592;
  p.Metrics.MemoryPercent = 25;
  p.Metrics.Load1 = 0.5;
  p.Metrics.Load5 = 0.25;
  p.Metrics.Load15 = 1e-7;
  p.Metrics.UptimeSeconds = 3600;
  DiskMetric disk;
  disk.Name = "sda";
  disk.Device = "/dev/sda";
  disk.SizeBytes = 500107862016;
  disk.UsedBytes = 25000;
  disk.TotalBytes = 100000;
  disk.UsagePercent = 25;
  disk.Partitions = {{"sda1", "/dev/sda1", "/", "ext4", 100000, 25000, 100000, 25}};
  disk.Smart.Available = true;
  disk.Smart.Health = "PASSED";
  disk.Smart.TemperatureCelsius = -3;
  disk.Smart.PowerOnHours = 1200;
  disk.Smart.FullText = "<ok>\tdone\n";
  p.Metrics.Disks = {disk};
  p.Metrics.Networks = {{"eth0", 1000, 2000, 33.333333333333336, 0}};
  return p;
}

TEST(JsonEncode, HeartbeatKeepsKeyOrderAndEveryKey) {
  const std::string want =
      R"({"timestamp":"2024-03-05T07:08:09.5Z","hostname":"web-1","version":"0.1.10","heartbeat_seq":7,)"
      R"("system":{"kernel_version":"6.1.0-18-amd64","restart_required":true},)"
      R"("inventory":{"disks":[{"name":"sda","path":"/dev/sda","model":"SSD 870","serial":"S5Y",)"
      R"("transport":"sata","size_bytes":500107862016}],"interfaces":null},)"
      R"("metrics":{"cpu_usage_percent":12.5,"cpu_cores":4,"cpu_threads":8,"cpu_model":"Xeon Gold",)"
      R"("memory_used_bytes":2147483648,"memory_total_bytes":8589934592,"memory_usage_percent":25,)"
      R"("load1":0.5,"load5":0.25,"load15":1e-7,"uptime_seconds":3600,)"
      R"("disks":[{"name":"sda","device":"/dev/sda","model":"","serial":"","size_bytes":500107862016,)"
      R"("used_bytes":25000,"total_bytes":100000,"usage_percent":25,)"
      R"("partitions":[{"name":"sda1","path":"/dev/sda1","mountpoint":"/","filesystem":"ext4",)"
      R"("size_bytes":100000,"used_bytes":25000,"total_bytes":100000,"usage_percent":25}],)"
      R"("smart":{"available":true,"unavailable_reason":"","health":"PASSED","temperature_celsius":-3,)"
      R"("percentage_used":0,"available_spare":0,"power_on_hours":1200,"power_cycles":0,)"
      R"("unsafe_shutdowns":0,"reallocated_sectors":0,"current_pending_sectors":0,)"
      R"("offline_uncorrectable":0,"media_errors":0,"full_text":"\u003cok\u003e\tdone\n"}}],)"
      R"("networks":[{"interface_name":"eth0","rx_bytes":1000,"tx_bytes":2000,)"
      R"("rx_bytes_per_sec":33.333333333333336,"tx_bytes_per_sec":0}]}})";
  EXPECT_EQ(encodeJson(smallHeartbeat()), want);
}

TEST(JsonEncode, EmptyHeartbeatHasEmptyListsWhereListsAreAlwaysPresent) {
  EXPECT_EQ(encodeJson(HeartbeatPayload{}),
            R"({"timestamp":"1970-01-01T00:00:00Z","hostname":"","version":"","heartbeat_seq":0,)"
            R"("system":{"kernel_version":"","restart_required":false},)"
            R"("inventory":{"disks":[],"interfaces":null},)"
            R"("metrics":{"cpu_usage_percent":0,"cpu_cores":0,"cpu_threads":0,"cpu_model":"",)"
            R"("memory_used_bytes":0,"memory_total_bytes":0,"memory_usage_percent":0,)"
            R"("load1":0,"load5":0,"load15":0,"uptime_seconds":0,"disks":[],"networks":[]}})");
}

TEST(JsonEncode, CurrentStateWritesAbsentTimesAndListsAsNull) {
  CurrentStatePayload p;
  p.Timestamp = {1709622489, 0};
  p.Hostname = "web-1";
  p.Version = "0.1.10";
  p.BootTime = UtcTime{1709600000, 0};
  p.UptimeSeconds = 22489;
  p.SystemdUnits = {{"ssh.service", "service", "OpenBSD Secure Shell server", "loaded", "active", "running",
                     "enabled"}};
  p.BootHistory = {{"reboot", UtcTime{1709600000, 0}, std::nullopt, "still running", "", "reboot   system boot"}};
  EXPECT_EQ(encodeJson(p),
            R"({"timestamp":"2024-03-05T07:08:09Z","hostname":"web-1","version":"0.1.10",)"
            R"("boot_time":"2024-03-05T00:53:20Z","uptime_seconds":22489,)"
            R"("systemd_units":[{"name":"ssh.service","type":"service",)"
            R"("description":"OpenBSD Secure Shell server","load_state":"loaded","active_state":"active",)"
            R"("sub_state":"running","unit_file_state":"enabled"}],)"
            R"("boot_history":[{"event_type":"reboot","started_at":"2024-03-05T00:53:20Z","ended_at":null,)"
            R"("status":"still running","duration":"","source_line":"reboot   system boot"}],)"
            R"("login_history":null})");

  p.BootTime.reset();
  p.SystemdUnits.clear();
  p.BootHistory.reset();
  p.LoginHistory = {{"ann", "pts/0", "10.0.0.2", UtcTime{1709622489, 0}, UtcTime{1709622549, 0}, "", "00:01",
                     "ann pts/0"}};
  EXPECT_EQ(encodeJson(p),
            R"({"timestamp":"2024-03-05T07:08:09Z","hostname":"web-1","version":"0.1.10",)"
            R"("boot_time":null,"uptime_seconds":22489,"systemd_units":[],"boot_history":null,)"
            R"("login_history":[{"user":"ann","tty":"pts/0","remote_host":"10.0.0.2",)"
            R"("started_at":"2024-03-05T07:08:09Z","ended_at":"2024-03-05T07:09:09Z","status":"",)"
            R"("duration":"00:01","source_line":"ann pts/0"}]})");
}

TEST(JsonEncode, CertSyncRequestTellsAbsentFromEmpty) {
  CertSyncRequest request;
  EXPECT_EQ(encodeJson(request), R"({"known_certs":null})");
  request.KnownCerts.emplace();
  EXPECT_EQ(encodeJson(request), R"({"known_certs":[]})");
  request.KnownCerts->push_back({"a.example", "ab01"});
  request.KnownCerts->push_back({"b&c", "cd02"});
  EXPECT_EQ(encodeJson(request),
            R"({"known_certs":[{"name":"a.example","fingerprint":"ab01"},)"
            R"({"name":"b\u0026c","fingerprint":"cd02"}]})");
}

TEST(JsonEncode, UnencodableValueFailsTheWholeRecord) {
  HeartbeatPayload heartbeat = smallHeartbeat();
  heartbeat.Metrics.Disks[0].Partitions[0].UsagePercent = std::nan("");
  const auto encodedHeartbeat = encodeJson(heartbeat);
  ASSERT_FALSE(encodedHeartbeat);
  EXPECT_EQ(encodedHeartbeat.error().message, "json: unsupported value: NaN");

  CurrentStatePayload state;
  state.LoginHistory = std::vector<LoginHistoryItem>(1);
  state.LoginHistory->front().EndedAt = UtcTime{253402300800, 0};
  const auto encodedState = encodeJson(state);
  ASSERT_FALSE(encodedState);
  EXPECT_EQ(encodedState.error().message, "json: time out of range (years 0..9999)");
}

struct HeartbeatCase {
  std::string body;
  std::string status;
  Texts disks;
  Texts interfaces;
};

TEST(JsonDecode, HeartbeatAnswerIsReadTolerantly) {
  const HeartbeatCase cases[] = {
      {R"({"status":"ok","monitoring":{"disks":["sda","/dev/nvme0n1"],"interfaces":["eth0"]}})", "ok",
       list({"sda", "/dev/nvme0n1"}), list({"eth0"})},
      {R"( {"monitoring":{"disks":[]}} )", "", list({}), std::nullopt},
      {R"({"extra":{"deep":[1,-2.5e+3,true,false,null,"\u00e9",{}]},"monitoring":{"interfaces":[]}})", "",
       std::nullopt, list({})},
      {R"({"MONITORING":{"Disks":["a"],"INTERFACES":["b"]},"Status":"x"})", "x", list({"a"}), list({"b"})},
      // KELVIN SIGN and LONG S fold to k and s, raw or escaped; a dotless i does not fold to i.
      {"{\"monitoring\":{\"di\xc5\xbf\xe2\x84\xaa\xc5\xbf\":[\"a\"],\"d\\u0131sks\":[\"b\"]}}", "", list({"a"}),
       std::nullopt},
      {R"({"monitoring":{"di\u017f\u212a\u017f":["a"]}})", "", list({"a"}), std::nullopt},
      {R"({"st\u0061tus":"escaped key"})", "escaped key", std::nullopt, std::nullopt},
      {R"({"monitoring":null,"status":null})", "", std::nullopt, std::nullopt},
      {R"({"monitoring":{"disks":null,"interfaces":["a",null]}})", "", std::nullopt, list({"a", ""})},
      {R"({})", "", std::nullopt, std::nullopt},
      {"null", "", std::nullopt, std::nullopt},
      {" \t\r\nnull trailing", "", std::nullopt, std::nullopt},
      // A later duplicate wins, whole.
      {R"({"status":"a","status":"b","monitoring":{"disks":["x"]},"monitoring":{"interfaces":["y"]}})", "b",
       std::nullopt, list({"y"})},
      // Only the first value is read; what follows is not looked at.
      {R"({"status":"ok"}{"status":"second"})", "ok", std::nullopt, std::nullopt},
      {"{\"status\":\"ok\"} \xff garbage [[[", "ok", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HeartbeatResponse response;
    response.Status = "stale";
    response.Monitoring.Disks = std::vector<std::string>{"stale"};
    const auto error = decodeJson(c.body, response);
    ASSERT_FALSE(error) << c.body << ": " << error->message;
    EXPECT_EQ(response.Status, c.status) << c.body;
    EXPECT_EQ(response.Monitoring.Disks, c.disks) << c.body;
    EXPECT_EQ(response.Monitoring.Interfaces, c.interfaces) << c.body;
  }
}

TEST(JsonDecode, StringsHaveEscapesResolvedAndBadBytesReplaced) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("\u00e9\u65E5\ud83d\ude00\u0000")", std::string("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\0", 10)},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                    // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                      // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},            // high surrogate, then no low one
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},         // cut-off sequence: one per byte
      {"\"\xe2\x80\xa8\x7f\"", "\xe2\x80\xa8\x7f"},         // valid characters stay as they are
  };
  for (const auto& c : cases) {
    HeartbeatResponse response;
    const auto error = decodeJson(R"({"status":)" + c.body + "}", response);
    ASSERT_FALSE(error) << c.body << ": " << error->message;
    EXPECT_EQ(response.Status, c.want) << c.body;
  }
}

TEST(JsonDecode, MalformedOrMistypedAnswerIsAnError) {
  const struct {
    std::string body;
    std::string message;  // empty: only that it fails
  } cases[] = {
      {"", "json: unexpected end of input"},
      {" \n\t ", "json: unexpected end of input"},
      {"[]", "json: cannot decode array into HeartbeatResponse (want object)"},
      {R"("ok")", "json: cannot decode string into HeartbeatResponse (want object)"},
      {"42", ""},
      {"true", ""},
      {R"({"monitoring":"sda"})", "json: cannot decode string into monitoring (want object)"},
      {R"({"monitoring":{"disks":"sda"}})", "json: cannot decode string into monitoring.disks (want array)"},
      {R"({"monitoring":{"disks":[1]}})", "json: cannot decode number into monitoring.disks (want string)"},
      {R"({"monitoring":{"interfaces":[["eth0"]]}})", ""},
      {R"({"status":true})", "json: cannot decode boolean into status (want string)"},
      {R"({"status":"ok",})", R"(json: invalid character '}' at offset 15 (want '"'))"},
      {R"({"status" "ok"})", "json: invalid character '\"' at offset 10 (want ':')"},
      {R"({status:"ok"})", ""},
      {R"({"status":"ok" "x":1})", "json: invalid character '\"' at offset 15 (want ',' or '}')"},
      {"{\"status\":\"tab\there\"}", "json: byte 0x09 inside a string at offset 14 (control characters must be escaped)"},
      {std::string("{\"status\":\"ok\"\0}", 16), "json: invalid byte 0x00 at offset 14 (want ',' or '}')"},
      {R"({"status":"\x"})", "json: invalid character 'x' at offset 12 (want escape character)"},
      {R"({"status":"\u12"})", "json: invalid character '\"' at offset 15 (want hex digit)"},
      {R"({"status":"\u12g4"})", ""},
      {R"({"status":'ok'})", ""},
      // Unknown members are skipped, but only when well-formed.
      {R"({"x":01})", ""},
      {R"({"x":1.})", ""},
      {R"({"x":.5})", ""},
      {R"({"x":-})", ""},
      {R"({"x":+1})", ""},
      {R"({"x":1e})", ""},
      {R"({"x":1e+})", ""},
      {R"({"x":tru})", ""},
      {R"({"x":nul})", ""},
      {R"({"x":NaN})", ""},
      {R"({"x":[1,]})", ""},
      {R"({"x":[1 2]})", ""},
      {R"({"x":{"y":1,}})", ""},
      {R"({"x":[{"y":[true,fals]}]})", ""},
      {R"({"x":"unterminated})", "json: unexpected end of input"},
      {R"({"x":{"y":1})", "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    HeartbeatResponse response;
    const auto error = decodeJson(c.body, response);
    ASSERT_TRUE(error) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, c.message) << c.body;
    }
  }
}

TEST(JsonDecode, NestingIsBoundedWithoutExhaustingTheStack) {
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  HeartbeatResponse response;
  EXPECT_FALSE(decodeJson(nested(512), response));
  const auto tooDeep = decodeJson(nested(513), response);
  ASSERT_TRUE(tooDeep);
  EXPECT_EQ(tooDeep->message, "json: nesting deeper than 512 levels");

  std::string arrays = R"({"x":)" + std::string(1'000'000, '[');
  EXPECT_TRUE(decodeJson(arrays, response));
  std::string objects = "{";
  for (int i = 0; i < 1'000'000; ++i) objects += R"("a":{)";
  EXPECT_TRUE(decodeJson(objects, response));
}

std::string fullCertAnswer() {
  return R"({"certs":[{"name":"a.example","fullchain_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n",)"
         R"("privkey_pem":"-----BEGIN PRIVATE KEY-----\nMIIE\n","fingerprint":"ab01",)"
         R"("updated_at":"2024-03-05T09:08:09.25+02:00"},null,{"Name":"b","updated_at":null}],)"
         R"("remove_certs":["old.example",null],"post_issue_script":"systemctl reload nginx",)"
         R"("updates_available":true,"unknown":[1.5e3,{"k":"v"}]})";
}

TEST(JsonDecode, CertSyncAnswerFillsEveryField) {
  CertSyncResponse response;
  const auto error = decodeJson(fullCertAnswer(), response);
  ASSERT_FALSE(error) << error->message;
  ASSERT_TRUE(response.Certs);
  ASSERT_EQ(response.Certs->size(), 3u);
  const SyncedCert& first = response.Certs->at(0);
  EXPECT_EQ(first.Name, "a.example");
  EXPECT_EQ(first.FullchainPEM, "-----BEGIN CERTIFICATE-----\nMIIB\n");
  EXPECT_EQ(first.PrivkeyPEM, "-----BEGIN PRIVATE KEY-----\nMIIE\n");
  EXPECT_EQ(first.Fingerprint, "ab01");
  EXPECT_EQ(first.UpdatedAt, (UtcTime{1709622489, 250000000}));
  EXPECT_EQ(response.Certs->at(1).Name, "");  // null element: a zero record
  EXPECT_EQ(response.Certs->at(1).UpdatedAt, UtcTime{});
  EXPECT_EQ(response.Certs->at(2).Name, "b");
  EXPECT_EQ(response.RemoveCerts, (list({"old.example", ""})));
  EXPECT_EQ(response.PostIssueScript, "systemctl reload nginx");
  EXPECT_TRUE(response.UpdatesAvailable);

  ASSERT_FALSE(decodeJson(R"({"certs":[],"remove_certs":null})", response));
  EXPECT_TRUE(response.Certs && response.Certs->empty());
  EXPECT_FALSE(response.RemoveCerts);
  EXPECT_FALSE(response.UpdatesAvailable);
}

TEST(JsonDecode, CertSyncAnswerRejectsWrongKinds) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"certs":{}})", "json: cannot decode object into certs (want array)"},
      {R"({"certs":[1]})", "json: cannot decode number into certs (want object)"},
      {R"({"certs":[{"privkey_pem":7}]})", "json: cannot decode number into certs.privkey_pem (want string)"},
      {R"({"remove_certs":"a"})", "json: cannot decode string into remove_certs (want array)"},
      {R"({"updates_available":"yes"})", "json: cannot decode string into updates_available (want boolean)"},
      {R"({"updates_available":1})", "json: cannot decode number into updates_available (want boolean)"},
      {R"({"post_issue_script":["a"]})", "json: cannot decode array into post_issue_script (want string)"},
      {R"({"certs":[{"updated_at":"2024-03-05"}]})", "json: certs.updated_at is not an RFC 3339 date-time"},
      {R"({"certs":[{"updated_at":""}]})", "json: certs.updated_at is not an RFC 3339 date-time"},
      {R"({"certs":[{"updated_at":1709622489}]})",
       "json: cannot decode number into certs.updated_at (want string)"},
  };
  for (const auto& c : cases) {
    CertSyncResponse response;
    const auto error = decodeJson(c.body, response);
    ASSERT_TRUE(error) << c.body;
    EXPECT_EQ(error->message, c.message) << c.body;
  }
}

// A JSON array of count copies of element.
std::string repeated(std::string_view element, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

TEST(JsonDecode, NameListsAndCertificatesAreBounded) {
  const std::string longName(256, 'n');
  const std::string maxName(255, 'm');
  HeartbeatResponse heartbeat;
  ASSERT_FALSE(decodeJson(R"({"monitoring":{"interfaces":)" + repeated(R"("")", 5000) +
                              R"(,"disks":[")" + longName + R"(","sda",")" + maxName + R"(",null]}})",
                          heartbeat));
  ASSERT_TRUE(heartbeat.Monitoring.Interfaces);
  EXPECT_EQ(heartbeat.Monitoring.Interfaces->size(), 4096u);
  EXPECT_EQ(heartbeat.Monitoring.Disks, (list({"sda", maxName, ""})));  // too long: dropped

  CertSyncResponse certs;
  ASSERT_FALSE(decodeJson(R"({"certs":)" + repeated(R"({"name":"c"})", 4100) +
                              R"(,"remove_certs":)" + repeated(R"("old")", 4097) + "}",
                          certs));
  ASSERT_TRUE(certs.Certs && certs.RemoveCerts);
  EXPECT_EQ(certs.Certs->size(), 4096u);
  EXPECT_EQ(certs.RemoveCerts->size(), 4096u);

  // Entries past the bound are still checked: a wrong kind there fails.
  std::string wrongPastTheBound = repeated(R"("x")", 4096);
  wrongPastTheBound.insert(wrongPastTheBound.size() - 1, ",1");
  const auto error = decodeJson(R"({"remove_certs":)" + wrongPastTheBound + "}", certs);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "json: cannot decode number into remove_certs (want string)");
}

TEST(JsonDecode, EveryCutOffAnswerFails) {
  const std::string body = fullCertAnswer();
  for (std::size_t length = 0; length < body.size(); ++length) {
    // An exact-size copy, so that a read past the end is caught by a sanitizer.
    const std::vector<char> prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    CertSyncResponse response;
    EXPECT_TRUE(decodeJson(std::string_view(prefix.data(), prefix.size()), response)) << length;
  }
}

}  // namespace
}  // namespace tolv
