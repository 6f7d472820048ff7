#include "seal/seal_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace kxls::seal {
namespace {

SecretKey CountingKey() {
  KeyBytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return SecretKey(b);
}

// The construction written out with libsodium directly, so that a changed
// domain string or order in the code is caught.
KeyBytes Blake2bKeyed(std::span<const uint8_t, kKeyBytes> key, const std::string& message) {
  KeyBytes out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key.data(), key.size());
  return out;
}

TEST(SealKeyTest, DerivationFollowsTheDocumentedConstruction) {
  ASSERT_TRUE(SodiumReady());
  const SecretKey v = CountingKey();
  const KeyBytes k0 = Blake2bKeyed(v.bytes(), "kestrix-seal epoch-0 v1");
  std::string evolve1 = "kestrix-seal evolve v1";
  evolve1 += std::string("\x01\0\0\0\0\0\0\0", 8);
  const KeyBytes k1 = Blake2bKeyed(k0, evolve1);
  std::string evolve2 = "kestrix-seal evolve v1";
  evolve2 += std::string("\x02\0\0\0\0\0\0\0", 8);
  const KeyBytes k2 = Blake2bKeyed(k1, evolve2);

  EXPECT_EQ(SecretKey(k0), FirstEpochKey(v));
  EXPECT_EQ(SecretKey(k1), NextEpochKey(SecretKey(k0), 1));
  EXPECT_EQ(SecretKey(k2), EpochKeyFromVerificationKey(v, 2));
  EXPECT_EQ(SecretKey(Blake2bKeyed(k2, "kestrix-seal record-mac v1")),
            RecordMacKey(SecretKey(k2)));
  EXPECT_EQ(Blake2bKeyed(k2, "kestrix-seal key-check v1"), KeyCheckValue(SecretKey(k2)));
}

TEST(SealKeyTest, EvolvingReplacesTheKeyOneWay) {
  const SecretKey v = NewVerificationKey();
  SecretKey k = FirstEpochKey(v);
  for (uint64_t e = 1; e <= 5; ++e) EvolveKey(&k, e);
  EXPECT_EQ(EpochKeyFromVerificationKey(v, 5), k);
  EXPECT_FALSE(EpochKeyFromVerificationKey(v, 4) == k);
  // The record MAC key and the key check are neither the epoch key nor each other.
  EXPECT_FALSE(RecordMacKey(k) == k);
  KeyBytes mac;
  std::memcpy(mac.data(), RecordMacKey(k).bytes().data(), kKeyBytes);
  EXPECT_NE(KeyCheckValue(k), mac);
}

TEST(SealKeyTest, AMovedKeyLeavesZerosBehind) {
  SecretKey a = NewVerificationKey();
  SecretKey b = std::move(a);
  EXPECT_EQ(SecretKey(), a);  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_FALSE(SecretKey() == b);
}

}  // namespace
}  // namespace kxls::seal
