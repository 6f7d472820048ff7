// Verification of the seal chain of a project's logbooks (docs/sealing.md):
// an interface of the log server beside the ones of kestrix/logserver.h,
// answered by the same object (QueryInterface from any of its interfaces).
#pragma once

#include <cstdint>

#include "kx/oleauto.h"

inline constexpr IID IID_IKXLogSealVerify = {
    0xAA4EED54, 0xC48E, 0x48F4, {0x9B, 0xF5, 0x9D, 0x81, 0x1B, 0x60, 0xF4, 0x23}};
inline constexpr IID IID_IKXLogVerifyProgress = {
    0xB125AE7D, 0xE61E, 0x4045, {0x97, 0x50, 0xEE, 0xD1, 0xB1, 0x03, 0x43, 0x82}};
inline constexpr IID IID_IKXLogSealChain = {0x62062570, 0xF70B, 0x429C, {0xAF, 0x4D, 0x7F, 0xAC, 0x66, 0xE4, 0xC5, 0x41}};

// The caller's progress sink for a verification.
struct IKXLogVerifyProgress : IUnknown {
  // done of total units (records and entry rows; total is counted before
  // the work starts). A failure code cancels the verification, which then
  // answers E_ABORT.
  virtual HRESULT OnVerifyProgress(int64_t llDone, int64_t llTotal) = 0;
};

struct IKXLogSealVerify : IUnknown {
  // Verifies the seal chain: bstrFile null or empty = the whole chain over
  // every logbook of the project; else one logbook by its client name, its
  // part of the chain alone. bstrVerificationKey: the verification key's
  // line as its file holds it ("kxseal-verification-key-v1 <hex> <check>");
  // null or empty = consistency only (no seal checked). pProgress may be
  // null. *pbstrReport receives a JSON object (docs/sealing.md, "The
  // report"), also when the answer is S_FALSE.
  //   S_OK     the chain is intact (or, without a key, consistent)
  //   S_FALSE  broken, cannot be verified with this key, nothing sealed, or
  //            a refused logbook name or key line (the report says which)
  //   failure  a store could not be read (the report's "error" says which);
  //            E_ABORT when the progress sink cancelled
  virtual HRESULT VerifySeals(BSTR bstrFile, BSTR bstrVerificationKey,
                              IKXLogVerifyProgress* pProgress, BSTR* pbstrReport) = 0;
};

// The chain's head and a verification against heads kept elsewhere; an
// interface of the same object.
struct IKXLogSealChain : IUnknown {
  // As VerifySeals, with the whole chain held against the heads of a
  // witness: bstrWitness is its text, one head a line
  // ("kxseal-head-v1 epoch=<e> records=<n> seal=<hex>"); the chain must
  // extend each exactly. Null or empty: no witness. A witness together with
  // a logbook (bstrFile) is refused (S_FALSE, outcome "refused").
  virtual HRESULT VerifySealsAgainst(BSTR bstrFile, BSTR bstrVerificationKey, BSTR bstrWitness,
                                     IKXLogVerifyProgress* pProgress, BSTR* pbstrReport) = 0;
  // Where the chain ends now, after every write that was acknowledged: a
  // JSON object {"epoch", "records", "seal", "logbook", "line"}, "line"
  // being the head as a witness line. S_FALSE and null when sealing is off
  // or nothing is sealed yet.
  virtual HRESULT GetSealHead(BSTR* pbstrHead) = 0;
};
