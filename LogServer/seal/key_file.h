// The key files. The sealing key file holds the current epoch's key K(e) and
// e; it lives outside the log directory, readable by its owner only, and is
// replaced atomically at every epoch's end. Its layout (120 bytes, integers
// little-endian):
//
//   offset  size  field
//   0       8     magic "KXSEALK\0"
//   8       4     format version, 2
//   12      4     flags: bit 0 set when the anchor below is known
//   16      8     epoch number e
//   24      32    K(e)
//   56      32    the anchor: the chain's last seal before epoch e's first
//                 record (32 zero bytes for epoch 0), which binds the file
//                 to its chain
//   88      32    checksum: BLAKE2b-256 (unkeyed) of bytes 0..87
//
// Version 1 files (88 bytes: no anchor, bytes 12..15 zero, the checksum at
// 56 over bytes 0..55) are still read; their anchor is unknown.
//
// The verification key file is text so that a person can copy it:
//
//   "kxseal-verification-key-v1 " <64 hex digits of V> " " <8 hex digits> "\n"
//
// the last 8 digits being the first 4 bytes of BLAKE2b-256 of V, which
// catches a mistyped key. Both files are refused when they are not regular
// files owned by the caller, when group or others may read or write them,
// or when their checksum or layout is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kx/status.h"
#include "seal/seal_key.h"

namespace kxls::seal {

inline constexpr size_t kSealingKeyFileBytes = 120;

// Writes the sealing key file: a temporary file of mode 0600 in the same
// directory, synced, renamed over path, the directory synced. The previous
// key's file is replaced. anchor: the seal epoch `epoch` follows, when known.
kx::Status WriteSealingKeyFile(const std::string& path, uint64_t epoch, const SecretKey& key,
                               const std::optional<KeyBytes>& anchor);
// *anchor (when given) is empty for a file that does not know it.
kx::Status ReadSealingKeyFile(const std::string& path, uint64_t* epoch, SecretKey* key,
                              std::optional<KeyBytes>* anchor = nullptr);

// Writes the verification key file the same way, but never over an
// existing file (a verification key that is lost cannot be made again).
kx::Status WriteVerificationKeyFile(const std::string& path, const SecretKey& key);
kx::Status ReadVerificationKeyFile(const std::string& path, SecretKey* key);
// The verification key from its file's text (the line, with or without its
// newline); `what` names the source in messages.
kx::Status DecodeVerificationKey(std::string_view text, const std::string& what, SecretKey* key);

// The bytes of each file, for tests and for `kxlog init` to show the key.
std::string EncodeSealingKeyFile(uint64_t epoch, const SecretKey& key,
                                 const std::optional<KeyBytes>& anchor);
std::string EncodeVerificationKey(const SecretKey& key);

}  // namespace kxls::seal
