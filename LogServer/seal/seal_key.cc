/*
 * Derives the seal chain's keys from a random verification key, each one a keyed BLAKE2b-256 hash
 * over its own fixed label, so no derived key can stand in for another. SecretKey holds 32 bytes
 * and zeroes them when it is moved from or destroyed. Each derivation first calls SodiumReady.
 */
#include "seal/seal_key.h"

#include <sodium.h>

#include <cstring>

namespace kxls::seal {
namespace {

// The labels are hashed as part of every key, so changing any of them changes every key derived
// with it.
constexpr std::string_view kEpochZero = "kestrix-seal epoch-0 v1";
constexpr std::string_view kEvolve = "kestrix-seal evolve v1";
constexpr std::string_view kRecordMac = "kestrix-seal record-mac v1";
constexpr std::string_view kKeyCheck = "kestrix-seal key-check v1";

// BLAKE2b-256 keyed with `key` over label || suffix.
void KeyedHash(const SecretKey& key, std::string_view label, std::span<const uint8_t> suffix,
               std::span<uint8_t, kKeyBytes> out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.bytes().data(), kKeyBytes, kKeyBytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                            label.size());
  // Only NextEpochKey passes a suffix; the other derivations hash the label alone.
  if (!suffix.empty()) crypto_generichash_update(&state, suffix.data(), suffix.size());
  crypto_generichash_final(&state, out.data(), kKeyBytes);
  // The hash state holds material derived from the key, so it is zeroed before it goes out of
  // scope.
  sodium_memzero(&state, sizeof state);
}

}  // namespace

bool SodiumReady() {
  // The static local runs sodium_init once; later calls return the cached result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

SecretKey::SecretKey(std::span<const uint8_t, kKeyBytes> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kKeyBytes);
}

SecretKey::SecretKey(SecretKey&& other) noexcept {
  bytes_ = other.bytes_;
  other.Wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this guard, a self-move would wipe the key it has just copied.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.Wipe();
  }
  return *this;
}

void SecretKey::Wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const {
  // sodium_memcmp takes the same time wherever the keys differ.
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kKeyBytes) == 0;
}

SecretKey NewVerificationKey() {
  SodiumReady();
  SecretKey key;
  randombytes_buf(key.mutable_bytes().data(), kKeyBytes);
  return key;
}

SecretKey FirstEpochKey(const SecretKey& verificationKey) {
  SodiumReady();
  SecretKey key;
  KeyedHash(verificationKey, kEpochZero, {}, key.mutable_bytes());
  return key;
}

SecretKey NextEpochKey(const SecretKey& key, uint64_t nextEpoch) {
  SodiumReady();
  uint8_t le[8];
  // Writes the epoch as 8 bytes, least significant first; epoch 1 gives 01 followed by seven zero
  // bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(nextEpoch >> (8 * i));
  SecretKey next;
  KeyedHash(key, kEvolve, le, next.mutable_bytes());
  return next;
}

// The move assignment copies K(e+1) over K(e), then wipes the temporary.
void EvolveKey(SecretKey* key, uint64_t nextEpoch) { *key = NextEpochKey(*key, nextEpoch); }

SecretKey EpochKeyFromVerificationKey(const SecretKey& verificationKey, uint64_t epoch) {
  SecretKey key = FirstEpochKey(verificationKey);
  // Evolves once per epoch, so the cost grows with `epoch`; for epoch 2 it evolves with 1, then
  // with 2.
  for (uint64_t e = 1; e <= epoch; ++e) EvolveKey(&key, e);
  return key;
}

SecretKey RecordMacKey(const SecretKey& epochKey) {
  SodiumReady();
  SecretKey mac;
  KeyedHash(epochKey, kRecordMac, {}, mac.mutable_bytes());
  return mac;
}

KeyBytes KeyCheckValue(const SecretKey& epochKey) {
  SodiumReady();
  KeyBytes check;
  KeyedHash(epochKey, kKeyCheck, {}, check);
  return check;
}

}  // namespace kxls::seal
