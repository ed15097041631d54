// The JSON reader through everything that feeds it outside text: the
// heartbeat answer, the certificate answer and the lsblk device tree. An
// answer that decodes is written again with the project's JSON writer and
// must decode to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "metrics/disks.h"
#include "metrics/lsblk.h"
#include "records/json_codec.h"
#include "records/json_writer.h"

namespace tolv {
namespace {

void writeTexts(JsonWriter& w, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) {
    w.out += "null";
    return;
  }
  w.out += '[';
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i > 0) w.out += ',';
    writeString(w, (*texts)[i]);
  }
  w.out += ']';
}

// Writes `"name":` after an opening brace or a comma it adds itself.
JsonWriter& key(JsonWriter& w, std::string_view name) {
  if (w.out.back() != '{') w.out += ',';
  w.out += '"';
  w.out += name;
  w.out += "\":";
  return w;
}

std::string encodeAnswer(const HeartbeatResponse& answer, JsonWriter& w) {
  w.out += '{';
  writeString(key(w, "status"), answer.Status);
  w.out += ",\"monitoring\":{";
  writeTexts(key(w, "disks"), answer.Monitoring.Disks);
  writeTexts(key(w, "interfaces"), answer.Monitoring.Interfaces);
  w.out += "}}";
  return w.out;
}

std::string encodeAnswer(const CertSyncResponse& answer, JsonWriter& w) {
  w.out += "{\"certs\":";
  if (!answer.Certs) {
    w.out += "null";
  } else {
    w.out += '[';
    for (const SyncedCert& cert : *answer.Certs) {
      if (w.out.back() != '[') w.out += ',';
      w.out += '{';
      writeString(key(w, "name"), cert.Name);
      writeString(key(w, "fullchain_pem"), cert.FullchainPEM);
      writeString(key(w, "privkey_pem"), cert.PrivkeyPEM);
      writeString(key(w, "fingerprint"), cert.Fingerprint);
      writeTime(key(w, "updated_at"), cert.UpdatedAt);
      w.out += '}';
    }
    w.out += ']';
  }
  writeTexts(key(w, "remove_certs"), answer.RemoveCerts);
  writeString(key(w, "post_issue_script"), answer.PostIssueScript);
  writeBool(key(w, "updates_available"), answer.UpdatesAvailable);
  w.out += '}';
  return w.out;
}

bool sameAnswer(const HeartbeatResponse& a, const HeartbeatResponse& b) {
  return a.Status == b.Status && a.Monitoring.Disks == b.Monitoring.Disks &&
         a.Monitoring.Interfaces == b.Monitoring.Interfaces;
}

bool sameCert(const SyncedCert& a, const SyncedCert& b) {
  return a.Name == b.Name && a.FullchainPEM == b.FullchainPEM && a.PrivkeyPEM == b.PrivkeyPEM &&
         a.Fingerprint == b.Fingerprint && a.UpdatedAt == b.UpdatedAt;
}

bool sameAnswer(const CertSyncResponse& a, const CertSyncResponse& b) {
  if (a.Certs.has_value() != b.Certs.has_value()) return false;
  if (a.Certs) {
    if (a.Certs->size() != b.Certs->size()) return false;
    for (std::size_t i = 0; i < a.Certs->size(); ++i) {
      if (!sameCert((*a.Certs)[i], (*b.Certs)[i])) return false;
    }
  }
  return a.RemoveCerts == b.RemoveCerts && a.PostIssueScript == b.PostIssueScript &&
         a.UpdatesAvailable == b.UpdatesAvailable;
}

template <typename Answer>
void checkAnswerRoundTrip(std::string_view body) {
  Answer answer;
  if (decodeJson(body, answer)) return;
  JsonWriter w;
  const std::string again = encodeAnswer(answer, w);
  // A time the server may send (any offset) can land outside the years the
  // writer accepts; such an answer has no written form to compare.
  if (w.error) return;
  Answer reread;
  fuzzCheck(!decodeJson(again, reread), "a written answer decodes");
  fuzzCheck(sameAnswer(answer, reread), "an answer written and read back is equal");
}

}  // namespace
}  // namespace tolv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolv::fuzzText(data, size);
  tolv::checkAnswerRoundTrip<tolv::HeartbeatResponse>(text);
  tolv::checkAnswerRoundTrip<tolv::CertSyncResponse>(text);
  if (const auto devices = tolv::parseLsblkOutput(text)) {
    const auto disks = tolv::diskInventoryOf(*devices);
    tolv::fuzzCheck(disks.size() <= devices->size(), "the inventory lists top-level devices only");
  }
  return 0;
}
