/*
 * Writes and reads two key files: the binary sealing key file, built by EncodeSealingKeyFile and
 * checked field by field in ReadSealingKeyFile, and the one-line text verification key, built by
 * EncodeVerificationKey and parsed by DecodeVerificationKey. Both writers go through
 * WriteKeyFileAtomic. The sealing file replaces its predecessor; the verification file refuses to.
 * Both readers go through ReadKeyFile, which vets kind, owner, mode and size on the opened file
 * before any byte is read. Buffers that hold key bytes sit in WipedString, so they are zeroed on
 * every return path.
 */
#include "seal/key_file.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kx/env.h"
#include "seal/little_endian.h"

namespace kxls::seal {
namespace {

using kx::Status;

constexpr char kMagic[8] = {'K', 'X', 'S', 'E', 'A', 'L', 'K', '\0'};
constexpr uint32_t kFormatVersion = 2;
// Length of a version 1 file; also the least a file must hold before its version field is read,
// since version 2 files are longer.
constexpr size_t kVersion1Bytes = 88;
// Bit 0 of the flags word at offset 12: version 2 files may set only this bit, and version 1 files
// none.
constexpr uint32_t kAnchorKnown = 1;
// Its length, 27, is written as a literal in kVerificationTextBytes below, so changing this text
// means changing that count too.
constexpr std::string_view kVerificationPrefix = "kxseal-verification-key-v1 ";
// The text form: prefix, 64 hex digits, a blank, 8 hex digits, a newline.
constexpr size_t kVerificationTextBytes = 27 + 64 + 1 + 8 + 1;

// Overwrites a std::string's bytes before it goes.
struct WipedString {
  std::string s;
  ~WipedString() {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  }
};

// Unkeyed BLAKE2b with outBytes as the hash's own output length; every caller asks for 32 and
// truncates afterwards where fewer bytes are stored.
void Checksum(const void* data, size_t n, uint8_t* out, size_t outBytes) {
  crypto_generichash(out, outBytes, static_cast<const unsigned char*>(data), n, nullptr, 0);
}

// Mode 0600 from the file's creation on, so the key is never readable by
// others, not even for a moment, whatever the umask.
Status WriteKeyFileAtomic(const std::string& path, const std::string& content, bool replace) {
  kx::Env::WriteOptions options;
  options.mode = 0600;
  options.replace = replace;
  return kx::Env::Default()->WriteFileAtomic(path, content, options);
}

// Reads a key file, refusing one that is no regular file of the caller's or
// that group or others may read or write. Checked on the open file, so the
// file checked is the file read.
Status ReadKeyFile(const std::string& path, size_t maxBytes, WipedString* content) {
  std::unique_ptr<kx::Env::File> file;
  if (Status st = kx::Env::Default()->OpenFile(path, kx::Env::OpenMode::kRead, 0, &file);
      !st.ok()) {
    return st;
  }
  kx::Env::FileStat st;
  if (Status s = file->Stat(&st); !s.ok()) return s;
  if (st.kind != kx::Env::FileStat::Kind::kRegular) {
    return Status::InvalidArgument(path + ": not a regular file");
  }
  if (st.owner != ::geteuid()) return Status::InvalidArgument(path + ": not owned by this account");
  // 077 covers every group and other bit, so 0400 passes as well as 0600.
  if ((st.permissions & 077) != 0) {
    return Status::InvalidArgument(path + ": group or others may access it (mode must be 0600)");
  }
  if (st.size > maxBytes) return Status::Corruption(path + ": not a key file (too long)");
  // One byte more than allowed is requested, so a file that grew after the size check reads back
  // longer than any valid layout and fails the callers' exact-length checks.
  content->s.resize(maxBytes + 1);
  size_t got = 0;
  if (Status s = file->Read(0, content->s.size(), content->s.data(), &got); !s.ok()) return s;
  // Shrinking keeps the bytes in the buffer that WipedString wipes.
  content->s.resize(got);
  return Status::OK();
}

}  // namespace

std::string EncodeSealingKeyFile(uint64_t epoch, const SecretKey& key,
                                 const std::optional<KeyBytes>& anchor) {
  SodiumReady();
  std::string out(kMagic, sizeof kMagic);
  PutLe(&out, kFormatVersion, 4);
  PutLe(&out, anchor ? kAnchorKnown : 0, 4);
  PutLe(&out, epoch, 8);
  out.append(reinterpret_cast<const char*>(key.bytes().data()), kKeyBytes);
  // With no anchor, 32 zero bytes take its place, so the file is always kSealingKeyFileBytes long;
  // only the flag tells the reader whether they mean anything.
  const KeyBytes a = anchor.value_or(KeyBytes{});
  out.append(reinterpret_cast<const char*>(a.data()), a.size());
  uint8_t sum[32];
  // Sums the first 88 bytes (magic through anchor); the 32-byte sum brings the total to 120.
  Checksum(out.data(), out.size(), sum, sizeof sum);
  out.append(reinterpret_cast<const char*>(sum), sizeof sum);
  return out;
}

std::string EncodeVerificationKey(const SecretKey& key) {
  SodiumReady();
  char hex[2 * kKeyBytes + 1];
  sodium_bin2hex(hex, sizeof hex, key.bytes().data(), kKeyBytes);
  // The first 4 bytes of BLAKE2b-256, not a BLAKE2b of 4 bytes' length
  // (the output length is a parameter of the hash, so they differ).
  uint8_t sum[32];
  Checksum(key.bytes().data(), kKeyBytes, sum, sizeof sum);
  char sumHex[9];
  sodium_bin2hex(sumHex, sizeof sumHex, sum, 4);
  std::string out(kVerificationPrefix);
  out += hex;
  out += ' ';
  out += sumHex;
  out += '\n';
  // The returned string still holds the key in hex; callers keep it in a WipedString.
  sodium_memzero(hex, sizeof hex);
  return out;
}

Status WriteSealingKeyFile(const std::string& path, uint64_t epoch, const SecretKey& key,
                           const std::optional<KeyBytes>& anchor) {
  // Held in a WipedString so the encoded key is zeroed once written.
  WipedString bytes{EncodeSealingKeyFile(epoch, key, anchor)};
  return WriteKeyFileAtomic(path, bytes.s, true);
}

Status ReadSealingKeyFile(const std::string& path, uint64_t* epoch, SecretKey* key,
                          std::optional<KeyBytes>* anchor) {
  SodiumReady();
  WipedString bytes;
  Status s = ReadKeyFile(path, kSealingKeyFileBytes, &bytes);
  if (!s.ok()) return s;
  const std::string& b = bytes.s;
  // The 88-byte minimum covers the magic and the version at offset 8, so both can be read before
  // the version fixes the real size.
  if (b.size() < kVersion1Bytes || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) {
    return Status::Corruption(path + ": not a sealing key file");
  }
  const uint64_t version = GetLe(b, 8, 4);
  if (version != 1 && version != kFormatVersion) {
    return Status::Unsupported(path + ": sealing key file of an unknown format version");
  }
  const size_t size = version == 1 ? kVersion1Bytes : kSealingKeyFileBytes;
  const size_t summed = size - 32;
  uint8_t sum[32];
  // Sums what the version says precedes the checksum, clipped to the bytes present; the size test
  // below then refuses a mismatch. A 100-byte version 2 file, for example, sums 88 bytes but fails
  // size != 120.
  Checksum(b.data(), std::min(summed, b.size()), sum, sizeof sum);
  const uint64_t flags = GetLe(b, 12, 4);
  if (b.size() != size || std::memcmp(sum, b.data() + summed, sizeof sum) != 0 ||
      (version == 1 ? flags != 0 : (flags & ~uint64_t{kAnchorKnown}) != 0)) {
    return Status::Corruption(path + ": sealing key file fails its checksum");
  }
  *epoch = GetLe(b, 16, 8);
  *key = SecretKey(std::span<const uint8_t, kKeyBytes>(
      reinterpret_cast<const uint8_t*>(b.data() + 24), kKeyBytes));
  if (anchor) {
    // Cleared first so a value the caller passed in never survives; a version 1 file, or one
    // without the flag, leaves it empty.
    anchor->reset();
    if (version != 1 && (flags & kAnchorKnown) != 0) {
      KeyBytes a{};
      std::memcpy(a.data(), b.data() + 56, a.size());
      *anchor = a;
    }
  }
  return Status::OK();
}

Status WriteVerificationKeyFile(const std::string& path, const SecretKey& key) {
  WipedString text{EncodeVerificationKey(key)};
  return WriteKeyFileAtomic(path, text.s, false);
}

Status ReadVerificationKeyFile(const std::string& path, SecretKey* key) {
  SodiumReady();
  WipedString text;
  // kVerificationTextBytes is 101, so the cap is 102: room for the line with both a CR and a
  // newline.
  Status s = ReadKeyFile(path, kVerificationTextBytes + 1, &text);
  if (!s.ok()) return s;
  return DecodeVerificationKey(text.s, path, key);
}

Status DecodeVerificationKey(std::string_view t, const std::string& what, SecretKey* key) {
  SodiumReady();
  // A copy made by hand may have lost the newline or gained a CR.
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  // After trimming the line is exactly 100 bytes, and the blank sits at offset 27 + 64 = 91.
  if (t.size() != kVerificationTextBytes - 1 || !t.starts_with(kVerificationPrefix) ||
      t[kVerificationPrefix.size() + 64] != ' ') {
    return Status::Corruption(what + ": not a verification key file");
  }
  SecretKey parsed;
  size_t len = 0;
  const char* hex = t.data() + kVerificationPrefix.size();
  if (sodium_hex2bin(parsed.mutable_bytes().data(), kKeyBytes, hex, 64, nullptr, &len,
                     nullptr) != 0 ||
      len != kKeyBytes) {
    return Status::Corruption(what + ": verification key is not 64 hex digits");
  }
  uint8_t sum[32];
  uint8_t stored[4];
  Checksum(parsed.bytes().data(), kKeyBytes, sum, sizeof sum);
  // hex + 65 skips the 64 key digits and the blank; the 8 digits give 4 bytes, compared with the
  // first 4 of the key's hash.
  if (sodium_hex2bin(stored, sizeof stored, hex + 65, 8, nullptr,
                     &len, nullptr) != 0 ||
      len != sizeof stored || std::memcmp(sum, stored, sizeof stored) != 0) {
    return Status::Corruption(what + ": verification key fails its checksum (mistyped?)");
  }
  *key = std::move(parsed);
  return Status::OK();
}

}  // namespace kxls::seal
