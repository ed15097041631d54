// The certificate sync loop: tells the server which certificates the host
// holds, applies its removals and writes, and runs its post-issue script once
// something changed. A failed cycle is logged and the next one follows; the
// loop is the store's only writer, on its own thread.
#pragma once

#include <string>

#include "certsync/cert_store.h"
#include "certsync/post_issue_script.h"
#include "core/config.h"
#include "records/records.h"

namespace tolv {

// Cycles until a stop is requested, one every CertSyncInterval. A cycle in
// flight finishes its store changes and its post-issue script first.
void runCertSyncLoop(Config cfg);

// The request of one cycle: the store's certificates and fingerprints, absent
// when certDir cannot be listed. Reads only.
CertSyncRequest collectCertSyncRequest(const std::string& certDir);

// The second half of a sync cycle, apart so that tests need no server. Applies
// a decoded answer to the store: names the store cannot hold are skipped with
// one log line; removals first, then writes, each in the answer's order. An
// entry that fails is skipped and the others still go on; the cycle's error
// lists each failure (joined by "; "), or else is the repair's. A name both
// removed and written is replaced afresh instead, so it is never absent. Once
// the agent is asked to stop, the entry in hand is finished and the rest left.
// The answer's script runs when something changed (the repair counts: it
// already made this cycle's changes) or when the store says an earlier
// cycle's changes still await theirs, within the script limits of limits,
// and it is refused unless origin is Trusted. repaired is what
// repairCertStore did to the store this cycle.
CertSyncResult applyCertSyncResponse(CertStore& store, const CertSyncResponse& answer, ScriptOrigin origin,
                                     const TimeLimits& limits, CertSyncResult repaired);

}  // namespace tolv
