// Verification of a project's seal chain over its logbooks, the work behind
// IKXLogSealVerify (kestrix/seal_verify.h). The logbooks are found as the
// history finds them (the file index of the log directory, or the server
// store's listing), put in chain order by their logbook start records (epoch,
// then time), and their records streamed to seal::ChainVerifier one logbook
// at a time. A break is then located by reading its logbook once more, up to
// the record the verifier named.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kx/types.h"
#include "seal/seal_chain.h"
#include "seal/seal_key.h"
#include "seal/witness.h"

namespace kxls {

class SealService;

struct SealVerifyRequest {
  std::u16string logbook;                  // empty: the whole chain
  const seal::SecretKey* key = nullptr;    // null: consistency only
  DATE now = 0;                            // UTC; 0 leaves out the age check
  // How far ahead a failing seal is tried under later epochs' keys
  // (seal::VerifyOptions::laterKeySearch).
  uint64_t laterKeySearch = seal::VerifyOptions{}.laterKeySearch;
  // Called every few thousand units (records and entry rows) with done and
  // total; false cancels (E_ABORT).
  std::function<bool(int64_t done, int64_t total)> progress;
  // Heads an auditor kept (a witness file): the whole chain must extend
  // each exactly. Besides these, the whole chain is held against the heads
  // the machine keeps: the sealing key file's epoch and the turn's head.
  std::vector<seal::WitnessHead> witness;
};

// Verifies and writes the JSON report (docs/sealing.md, "The report") to
// *report. *intact: intact, or consistent without a key; not for a broken
// chain, a wrong key, nothing sealed, unsealed logbooks in a sealed
// project, or a refused logbook name or witness. A failure when a store
// cannot be read (the report's "error" names it), or E_ABORT's when
// cancelled.
kx::Status VerifySealChain(SealService& seals, const SealVerifyRequest& request,
                           std::string* report, bool* intact);

// The chain's head now as JSON ({"epoch", "records", "seal", "logbook",
// "line"}); empty when sealing is off or nothing is sealed yet.
kx::Status CurrentSealHead(SealService& seals, std::string* json);

// A report for a request refused before any store was read (outcome
// "refused", with the reason).
std::string RefusedReport(const std::string& reason);

}  // namespace kxls
