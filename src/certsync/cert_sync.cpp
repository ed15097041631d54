// The certificate sync loop. It keeps nothing between cycles: each one starts
// from what is on disk and from the server's newest answer, so a failed cycle
// is simply repeated at the next interval.
#include "certsync/cert_sync.h"

#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/report_client.h"
#include "util/environment.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/text.h"

namespace tolv {

namespace {

// One cycle: repairs what an earlier cycle left unfinished, lists the store,
// exchanges with the server, then applyCertSyncResponse. changed reports what
// reached the disk even when an error follows.
CertSyncResult syncCerts(const Config& cfg) {
  CertStore store = openCertStore(cfg.CertSyncDir);
  // Before the listing, so that the server is only ever told of whole pairs.
  // A folder that cannot be repaired is not listed, and the cycle goes on.
  CertSyncResult repaired = repairCertStore(store);
  const CertSyncRequest request{localCertFingerprints(store)};
  std::expected<CertSyncAnswer, Error> answer = postReport(cfg, kCertSyncPath, request);
  if (!answer) return {repaired.changed, std::move(answer.error())};
  const ScriptOrigin origin =
      scriptTransportAllowed(cfg.Server, answer->url) ? ScriptOrigin::Trusted : ScriptOrigin::Untrusted;
  return applyCertSyncResponse(store, answer->response, origin, cfg.Limits, std::move(repaired));
}

}  // namespace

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
  return CertSyncRequest{localCertFingerprints(openCertStore(certDir))};
}

namespace {

// A name too long to be shown whole in a log line is cut, with its length.
std::string shownName(const std::string& name) {
  constexpr std::size_t kShown = 40;
  if (name.size() <= kShown) return name;
  return name.substr(0, kShown) + "... (" + std::to_string(name.size()) + " bytes)";
}

// The safe names of the answer that the store cannot hold, logged once.
std::set<std::string> refuseLongNames(const CertSyncResponse& answer) {
  std::set<std::string> refused;
  const auto check = [&](std::string_view certName) {
    std::string name = safePathName(certName);
    if (name.size() > kMaxCertNameBytes) refused.insert(std::move(name));
  };
  for (const std::string& name : answer.RemoveCerts.value_or(std::vector<std::string>{})) check(name);
  for (const SyncedCert& cert : answer.Certs.value_or(std::vector<SyncedCert>{})) check(cert.Name);
  if (!refused.empty()) {
    std::string line = "Certificate sync skipped names longer than " + std::to_string(kMaxCertNameBytes) +
                       " bytes, which the store cannot hold:";
    for (const std::string& name : refused) line += " " + shownName(name);
    logLine(line);
  }
  return refused;
}

// What applying an answer did: whether the store changed, why each entry
// that failed did, and whether the stop left the rest undone.
struct AppliedAnswer {
  bool changed = false;
  std::vector<Error> failures;
  bool stopped = false;
};

// Removals, then writes, each in the answer's order. One that fails is
// skipped, so that one certificate the store cannot take never holds up the
// others. Once the agent is asked to stop, the entry in hand is finished and
// the rest waits for the next start.
AppliedAnswer applyChanges(CertStore& store, const CertSyncResponse& answer) {
  AppliedAnswer applied;
  const std::set<std::string> refused = refuseLongNames(answer);
  std::set<std::string> written;
  if (answer.Certs) {
    for (const SyncedCert& cert : *answer.Certs) written.insert(safePathName(cert.Name));
  }
  // Removed and written in one answer: replaced by the write instead, so that
  // a reader never finds the pair missing.
  std::set<std::string> replaced;
  if (answer.RemoveCerts) {
    for (const std::string& certName : *answer.RemoveCerts) {
      const std::string name = safePathName(certName);
      if (refused.contains(name)) continue;
      if (!name.empty() && written.contains(name)) {
        replaced.insert(name);
        continue;
      }
      if (stopRequested()) {
        applied.stopped = true;
        return applied;
      }
      CertSyncResult removal = removeSyncedCert(store, name);
      applied.changed = applied.changed || removal.changed;
      if (removal.error) applied.failures.push_back(std::move(*removal.error));
    }
  }
  if (answer.Certs) {
    for (const SyncedCert& cert : *answer.Certs) {
      const std::string name = safePathName(cert.Name);
      if (refused.contains(name)) continue;
      if (stopRequested()) {
        applied.stopped = true;
        return applied;
      }
      const WriteMode mode = replaced.erase(name) > 0 ? WriteMode::Afresh : WriteMode::WhenChanged;
      CertSyncResult write = writeSyncedCert(store, cert, mode);
      applied.changed = applied.changed || write.changed;
      if (write.error) applied.failures.push_back(std::move(*write.error));
    }
  }
  return applied;
}

// The entries that failed and the script's failure, as one error: each
// names its operation and path, so the certificate and why. A long list is
// cut after the first few.
std::optional<Error> cycleError(const AppliedAnswer& applied, std::optional<Error> scriptError) {
  constexpr std::size_t kListed = 10;
  std::string message;
  const auto add = [&message](std::string_view part) { message += (message.empty() ? "" : "; ") + std::string(part); };
  for (std::size_t i = 0; i < applied.failures.size() && i < kListed; ++i) add(applied.failures[i].message);
  if (applied.failures.size() > kListed) {
    add("and " + std::to_string(applied.failures.size() - kListed) + " more certificates could not be changed");
  }
  if (scriptError) add(scriptError->message);
  if (message.empty()) return std::nullopt;
  return Error{std::move(message)};
}

}  // namespace

CertSyncResult applyCertSyncResponse(CertStore& store, const CertSyncResponse& answer, ScriptOrigin origin,
                                     const TimeLimits& limits, CertSyncResult repaired) {
  AppliedAnswer applied;
  // With both lists empty nothing below changes.
  if (answer.UpdatesAvailable) applied = applyChanges(store, answer);
  if (applied.stopped) logLine("Certificate sync left the rest of the answer for the next start: the agent is stopping");
  const bool changed = repaired.changed || applied.changed;

  // A script is due for this cycle's changes, and for an earlier cycle's that
  // never had their run; it is the script of the answer in hand.
  std::optional<Error> scriptError;
  if (changed || store.scriptWasDue) {
    if (!changed && !trimSpace(answer.PostIssueScript).empty()) {
      logLine("Certificate sync runs the post-issue script still due from an earlier cycle");
    }
    PostIssueScriptRun run = runPostIssueScript(answer.PostIssueScript, store.path, origin, limits);
    scriptError = std::move(run.error);
    if (!run.stillDue) {
      if (auto err = clearPostIssueScriptDue(store); err && !scriptError) scriptError = std::move(err);
    }
  } else if (store.scriptMarked) {
    // Marked for an update that was undone: nothing awaits a script.
    clearPostIssueScriptDue(store);
  }
  std::optional<Error> error = cycleError(applied, std::move(scriptError));
  return {changed, error ? std::move(error) : std::move(repaired.error)};
}

}  // namespace tolv
