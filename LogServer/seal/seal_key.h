// Keys of the seal chain. The verification key is 32 random bytes that the
// user keeps off the machine; every epoch's sealing key follows from it one
// way, so a verifier that holds it derives every epoch's key, while the
// machine only ever holds the current epoch's key:
//
//   K(0)   = BLAKE2b-256(key = V,    message = "kestrix-seal epoch-0 v1")
//   K(e+1) = BLAKE2b-256(key = K(e), message = "kestrix-seal evolve v1" || LE64(e + 1))
//   M(e)   = BLAKE2b-256(key = K(e), message = "kestrix-seal record-mac v1")
//   check(e) = BLAKE2b-256(key = K(e), message = "kestrix-seal key-check v1")
//
// (libsodium crypto_generichash with a key.) K(e) is what the sealing key
// file holds; M(e) is the HMAC-SHA-256 key of the records of epoch e, so the
// evolving key is never itself a MAC key; check(e) is stored at a chain's
// start so that a verifier told a wrong verification key says so instead of
// calling every seal broken. Each of these is a separate keyed hash with its
// own message, so none of them can stand in for another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kxls::seal {

inline constexpr size_t kKeyBytes = 32;
using KeyBytes = std::array<uint8_t, kKeyBytes>;

// Makes libsodium ready; false when it cannot be (no random source).
bool SodiumReady();

// 32 secret bytes that are wiped when they go: keys are never copied
// implicitly, only moved.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, kKeyBytes> bytes);
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey() { Wipe(); }

  std::span<const uint8_t, kKeyBytes> bytes() const { return bytes_; }
  std::span<uint8_t, kKeyBytes> mutable_bytes() { return bytes_; }
  void Wipe();
  bool operator==(const SecretKey& other) const;

 private:
  KeyBytes bytes_;
};

// A new verification key from the system's random source.
SecretKey NewVerificationKey();

// K(0) from the verification key.
SecretKey FirstEpochKey(const SecretKey& verificationKey);
// K(e+1) from K(e); `nextEpoch` is e + 1.
SecretKey NextEpochKey(const SecretKey& key, uint64_t nextEpoch);
// Replaces *key (K(e)) by K(e+1) and wipes K(e).
void EvolveKey(SecretKey* key, uint64_t nextEpoch);
// K(epoch) from the verification key, as a verifier derives it.
SecretKey EpochKeyFromVerificationKey(const SecretKey& verificationKey, uint64_t epoch);
// M(e), the records' HMAC key of the epoch whose key is given.
SecretKey RecordMacKey(const SecretKey& epochKey);
// check(e) of the epoch whose key is given.
KeyBytes KeyCheckValue(const SecretKey& epochKey);

}  // namespace kxls::seal
