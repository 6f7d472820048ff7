// IKXLogSealVerify: the verification of the seal chain, with the report as a
// JSON text in a BSTR.
#include <sodium.h>

#include <string>

#include "format/date_time.h"
#include "frame/server_object.h"
#include "sealing/seal_verify.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "seal/key_file.h"

namespace kxls {
namespace {

// Converts the UTF-8 report to UTF-16 and allocates it as the caller's BSTR; a null allocation is
// the only failure, reported as E_OUTOFMEMORY.
HRESULT HandOver(const std::string& report, BSTR* out) {
  const std::u16string text = kx::Utf8ToUtf16(report);
  *out = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Verification with no witness, through VerifySealsAgainst.
HRESULT CKXEInterface::VerifySeals(BSTR bstrFile, BSTR bstrVerificationKey,
                                   IKXLogVerifyProgress* pProgress, BSTR* pbstrReport) {
  return VerifySealsAgainst(bstrFile, bstrVerificationKey, nullptr, pProgress, pbstrReport);
}

HRESULT CKXEInterface::VerifySealsAgainst(BSTR bstrFile, BSTR bstrVerificationKey,
                                          BSTR bstrWitness, IKXLogVerifyProgress* pProgress,
                                          BSTR* pbstrReport) {
  // The output is cleared before any work, so each return path leaves it null unless a report was
  // handed over.
  if (!pbstrReport) return E_POINTER;
  *pbstrReport = nullptr;
  SealVerifyRequest request;
  request.logbook = std::u16string(kx::AsView(bstrFile));
  // A witness is taken only when no single logbook is named, and it must decode to at least one
  // head; any refusal becomes a report with S_FALSE, not an error HRESULT.
  if (const std::u16string_view witness = kx::AsView(bstrWitness); !witness.empty()) {
    kx::Status st = request.logbook.empty()
                        ? seal::DecodeWitness(kx::Utf16ToUtf8(witness), &request.witness)
                        : kx::Status::InvalidArgument(
                              "a witness holds heads of the whole chain, not of one logbook");
    if (st.ok() && request.witness.empty()) {
      st = kx::Status::InvalidArgument("the witness holds no head");
    }
    if (!st.ok()) {
      const HRESULT hr = HandOver(RefusedReport("the witness: " + st.message()), pbstrReport);
      return FAILED(hr) ? hr : S_FALSE;
    }
  }
  seal::SecretKey key;
  const std::u16string_view keyText = kx::AsView(bstrVerificationKey);
  // An empty key leaves request.key unset. The UTF-8 copy holds the key text, so it is wiped right
  // after decoding, on success and on failure alike.
  if (!keyText.empty()) {
    std::string text = kx::Utf16ToUtf8(keyText);
    const kx::Status st = seal::DecodeVerificationKey(text, "the verification key", &key);
    sodium_memzero(text.data(), text.size());
    if (!st.ok()) {
      const HRESULT hr = HandOver(RefusedReport(st.message()), pbstrReport);
      return FAILED(hr) ? hr : S_FALSE;
    }
    // The request points at the local key, which lives until VerifySealChain returns.
    request.key = &key;
  }
  request.now = kxfmt::GetNowAsDate(/*utc=*/true);
  if (pProgress) {
    // The client's callback is turned into a bool: any failed HRESULT from it reaches
    // VerifySealChain as false.
    request.progress = [pProgress](int64_t done, int64_t total) {
      return SUCCEEDED(pProgress->OnVerifyProgress(done, total));
    };
  }
  std::string report;
  bool intact = false;
  const kx::Status verified = VerifySealChain(seals(), request, &report, &intact);
  // The report is handed over even when verification failed. A failed handover wins, then a failed
  // verification status, and only then does intact choose S_OK over S_FALSE.
  const HRESULT handed = HandOver(report, pbstrReport);
  if (FAILED(handed)) return handed;
  if (!verified.ok()) return verified.ToHResult();
  return intact ? S_OK : S_FALSE;
}

// The head is returned only when there is one; an empty head gives S_FALSE with a null output.
HRESULT CKXEInterface::GetSealHead(BSTR* pbstrHead) {
  if (!pbstrHead) return E_POINTER;
  *pbstrHead = nullptr;
  std::string head;
  const kx::Status read = CurrentSealHead(seals(), &head);
  if (!read.ok()) return read.ToHResult();
  if (head.empty()) return S_FALSE;  // sealing off, or nothing sealed yet
  return HandOver(head, pbstrHead);
}

}  // namespace kxls
