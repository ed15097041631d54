// The certificate sync loop. It keeps nothing between cycles: each one starts
// from what is on disk and from the server's newest answer, so a failed cycle
// is simply repeated at the next interval.
#include "certsync/cert_sync.h"

#include <chrono>

#include "certsync/post_issue_script.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/report_client.h"
#include "util/stop.h"

namespace tolv {

void runCertSyncLoop(Config cfg) {
  while (!stopRequested()) {
    const auto started = std::chrono::steady_clock::now();
    const CertSyncResult result = syncCerts(cfg);
    if (result.error) {
      // An exchange cut short by the stop is no failure; a script cut short is.
      if (result.changed || !stopRequested()) {
        logLine("Certificate sync failed: " + result.error->message);
      }
    } else if (result.changed) {
      logLine("Certificate sync updated one or more certificates");
    }
    sleepUnlessStopped(started + cfg.CertSyncInterval - std::chrono::steady_clock::now());
  }
}

CertSyncRequest collectCertSyncRequest(const std::string& certDir) {
  return CertSyncRequest{localCertFingerprints(certDir)};
}

CertSyncResult syncCerts(const Config& cfg) {
  const CertSyncRequest request = collectCertSyncRequest(cfg.CertSyncDir);
  CertSyncResponse answer;
  std::string answeredFrom;
  if (auto err = postReport(cfg, kCertSyncPath, request, answer, answeredFrom)) {
    return {false, std::move(err)};
  }
  return applyCertSyncResponse(cfg.CertSyncDir, scriptTransportAllowed(cfg.Server, answeredFrom), answer);
}

CertSyncResult applyCertSyncResponse(const std::string& certDir, bool scriptAllowed,
                                     const CertSyncResponse& answer) {
  // With both lists empty the loops below change nothing, so the script
  // cannot run either.
  if (!answer.UpdatesAvailable) return {};
  bool changed = false;
  if (answer.RemoveCerts) {
    for (const std::string& name : *answer.RemoveCerts) {
      CertSyncResult removal = removeSyncedCert(certDir, name);
      if (removal.error) return {changed, std::move(removal.error)};
      changed = changed || removal.changed;
    }
  }
  if (answer.Certs) {
    for (const SyncedCert& cert : *answer.Certs) {
      CertSyncResult write = writeSyncedCert(certDir, cert);
      if (write.error) return {changed, std::move(write.error)};
      changed = changed || write.changed;
    }
  }
  if (changed) {
    if (auto err = runPostIssueScript(answer.PostIssueScript, certDir, scriptAllowed)) {
      return {true, std::move(err)};
    }
  }
  return {changed, std::nullopt};
}

}  // namespace tolv
