/*
 * Checks the key files against fixed bytes and text, round-trips them through the write and read
 * functions, and checks that written files get mode 0600 whatever the umask. It also checks that a
 * verification key file is never overwritten and that each kind of exposed or damaged file is
 * refused with the expected status code. Each test works in its own directory under the system
 * temp directory, named by process id and test name, made in SetUp and removed in TearDown. Bytes
 * and Put read and overwrite files directly, past the code under test, to build or spoil files.
 */
#include "seal/key_file.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace kxls::seal {
namespace {

namespace fs = std::filesystem;

// Key bytes 0 through 31, so the expected file bytes and hex text can be written out by hand.
SecretKey CountingKey() {
  KeyBytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return SecretKey(b);
}

class SealKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs and separate tests apart; remove_all first
    // clears anything an earlier run left behind.
    dir_ = fs::temp_directory_path() /
           ("kx_seal_key_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string& path, const std::string& bytes) {
    // Writes with the stream's default mode, so a test whose file must pass the reader's mode
    // check sets 0600 afterwards.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  fs::path dir_;
};

TEST_F(SealKeyFileTest, SealingKeyFileLayoutIsPinned) {
  KeyBytes anchor;
  for (size_t i = 0; i < anchor.size(); ++i) anchor[i] = static_cast<uint8_t>(0xa0 + i);
  // Every byte of the epoch differs, so its stored order shows: 08 07 … 01 at offset 16 is least
  // significant first.
  const std::string b = EncodeSealingKeyFile(0x0102030405060708u, CountingKey(), anchor);
  ASSERT_EQ(120u, b.size());
  EXPECT_EQ(std::string("KXSEALK\0", 8), b.substr(0, 8));
  // Version 2, then flags 1 (anchor known), each as 4 little-endian bytes.
  EXPECT_EQ(std::string("\x02\0\0\0\x01\0\0\0", 8), b.substr(8, 8));
  EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), b.substr(16, 8));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i, b[24 + i]);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<char>(0xa0 + i), b[56 + i]);
  unsigned char sum[32];
  // Recomputed straight with libsodium over bytes 0..87, not through the code's own helper.
  crypto_generichash(sum, 32, reinterpret_cast<const unsigned char*>(b.data()), 88, nullptr, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sum), 32), b.substr(88));
  // Without an anchor: flags 0, the anchor's bytes zero.
  const std::string none = EncodeSealingKeyFile(7, CountingKey(), std::nullopt);
  EXPECT_EQ(std::string("\x02\0\0\0\0\0\0\0", 8), none.substr(8, 8));
  EXPECT_EQ(std::string(32, '\0'), none.substr(56, 32));
}

// A file of the first format (88 bytes, no anchor) still reads, its anchor
// unknown; the anchor of a new file reads back.
TEST_F(SealKeyFileTest, TheFirstFormatStillReadsAndAnchorsReadBack) {
  // Magic, version 1, flags 0 and epoch 5 make 24 bytes; the length is given because of the
  // embedded zero bytes.
  std::string v1("KXSEALK\0\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 24);
  for (int i = 0; i < 32; ++i) v1 += static_cast<char>(i);
  unsigned char sum[32];
  // The version 1 checksum covers bytes 0..55 and lands at offset 56, making 88 bytes.
  crypto_generichash(sum, 32, reinterpret_cast<const unsigned char*>(v1.data()), 56, nullptr, 0);
  v1.append(reinterpret_cast<char*>(sum), 32);
  Put(Path("seal.key"), v1);
  ::chmod(Path("seal.key").c_str(), 0600);
  uint64_t epoch = 0;
  SecretKey read;
  // Starts engaged, so the check below proves the reader clears it.
  std::optional<KeyBytes> anchor = KeyBytes{};
  ASSERT_TRUE(ReadSealingKeyFile(Path("seal.key"), &epoch, &read, &anchor).ok());
  EXPECT_EQ(5u, epoch);
  EXPECT_EQ(CountingKey(), read);
  EXPECT_FALSE(anchor);
  KeyBytes a;
  a.fill(0x5a);
  // Writing over the version 1 file turns it into a version 2 file that carries the anchor.
  ASSERT_TRUE(WriteSealingKeyFile(Path("seal.key"), 6, CountingKey(), a).ok());
  ASSERT_TRUE(ReadSealingKeyFile(Path("seal.key"), &epoch, &read, &anchor).ok());
  EXPECT_EQ(6u, epoch);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(a, *anchor);
}

// The check digits are the first 4 bytes of BLAKE2b-256 of V, written here
// as another implementation (Python's hashlib) computes them.
TEST_F(SealKeyFileTest, VerificationKeyTextIsPinned) {
  // The expected text is fixed, so any change to the hash, its output length or the truncation
  // fails here.
  EXPECT_EQ("kxseal-verification-key-v1 "
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f cb2f5160\n",
            EncodeVerificationKey(CountingKey()));
}

TEST_F(SealKeyFileTest, WrittenFilesAreOwnerOnlyAndReadBack) {
  const mode_t old = ::umask(0);  // a permissive umask must not widen the files
  const SecretKey key = NewVerificationKey();
  ASSERT_TRUE(WriteSealingKeyFile(Path("seal.key"), 42, key, std::nullopt).ok());
  ASSERT_TRUE(WriteVerificationKeyFile(Path("verify.key"), key).ok());
  ::umask(old);
  for (const char* name : {"seal.key", "verify.key"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(Path(name).c_str(), &st));
    // 07777 drops the file-type bits and keeps all permission bits, so setuid, setgid and sticky
    // bits would also fail.
    EXPECT_EQ(0600u, st.st_mode & 07777) << name;
  }
  uint64_t epoch = 0;
  SecretKey read;
  ASSERT_TRUE(ReadSealingKeyFile(Path("seal.key"), &epoch, &read).ok());
  EXPECT_EQ(42u, epoch);
  EXPECT_EQ(key, read);
  SecretKey verify;
  ASSERT_TRUE(ReadVerificationKeyFile(Path("verify.key"), &verify).ok());
  EXPECT_EQ(key, verify);
  // The next epoch's key replaces the file; no temporary file stays behind.
  ASSERT_TRUE(WriteSealingKeyFile(Path("seal.key"), 43, NextEpochKey(key, 43), KeyBytes{}).ok());
  ASSERT_TRUE(ReadSealingKeyFile(Path("seal.key"), &epoch, &read).ok());
  EXPECT_EQ(43u, epoch);
  // Exactly the two key files: a temporary file left by an atomic write would make it three.
  EXPECT_EQ(2, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
}

TEST_F(SealKeyFileTest, AVerificationKeyFileIsNeverReplaced) {
  const SecretKey first = NewVerificationKey();
  ASSERT_TRUE(WriteVerificationKeyFile(Path("verify.key"), first).ok());
  // The refused write must leave the first key readable and add no file.
  EXPECT_FALSE(WriteVerificationKeyFile(Path("verify.key"), NewVerificationKey()).ok());
  SecretKey read;
  ASSERT_TRUE(ReadVerificationKeyFile(Path("verify.key"), &read).ok());
  EXPECT_EQ(first, read);
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
}

// Every refusal, for both kinds of file: each case spoils a good file.
TEST_F(SealKeyFileTest, RefusesFilesOthersCanReachOrThatAreDamaged) {
  // Each case spoils a freshly written pair of files in one way and names the status code both
  // readers must return.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    kx::Status::Code code;
  };
  const std::vector<Case> cases = {
      {"group may read", [](const std::string& p) { ::chmod(p.c_str(), 0640); },
       kx::Status::Code::kInvalidArgument},
      {"others may read", [](const std::string& p) { ::chmod(p.c_str(), 0604); },
       kx::Status::Code::kInvalidArgument},
      {"group may write", [](const std::string& p) { ::chmod(p.c_str(), 0620); },
       kx::Status::Code::kInvalidArgument},
      {"one byte changed",
       [](const std::string& p) {
         std::string b = Bytes(p);
         // Offset 40 lies in the key (bytes 24..55) of the sealing file and among the hex digits
         // (27..90) of the text file. The toggle always changes the byte, and since '0' and '1'
         // are both hex, the text file fails its check digits rather than its parse.
         b[40] = static_cast<char>(b[40] == '0' ? '1' : '0');
         Put(p, b);
       },
       kx::Status::Code::kCorruption},
      {"cut short",
       [](const std::string& p) {
         std::string b = Bytes(p);
         // The sealing file becomes 110 bytes (past the 88 minimum, short of 120); the text
         // becomes 91 bytes, short of 100 after trimming.
         Put(p, b.substr(0, b.size() - 10));
       },
       kx::Status::Code::kCorruption},
      {"a symbolic link in its place",
       [](const std::string& p) {
         fs::rename(p, p + ".real");
         // kIoError, not the regular-file check's kInvalidArgument, so the refusal is expected
         // when the link is opened.
         fs::create_symlink(p + ".real", p);
       },
       kx::Status::Code::kIoError},
  };
  const SecretKey key = CountingKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sealing = Path("seal.key");
    const std::string verifying = Path("verify.key");
    // Starts each case from nothing, including the .real targets the symbolic-link case leaves.
    fs::remove(sealing);
    fs::remove(verifying);
    fs::remove(sealing + ".real");
    fs::remove(verifying + ".real");
    ASSERT_TRUE(WriteSealingKeyFile(sealing, 1, key, std::nullopt).ok());
    ASSERT_TRUE(WriteVerificationKeyFile(verifying, key).ok());
    c.spoil(sealing);
    c.spoil(verifying);
    uint64_t epoch = 0;
    SecretKey read;
    const kx::Status s1 = ReadSealingKeyFile(sealing, &epoch, &read);
    EXPECT_EQ(c.code, s1.code()) << s1.ToString();
    const kx::Status s2 = ReadVerificationKeyFile(verifying, &read);
    EXPECT_EQ(c.code, s2.code()) << s2.ToString();
    EXPECT_EQ(SecretKey(), read);  // nothing read from a refused file
  }
}

TEST_F(SealKeyFileTest, RefusesAFileOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const SecretKey key = CountingKey();
  ASSERT_TRUE(WriteSealingKeyFile(Path("seal.key"), 1, key, std::nullopt).ok());
  // Hands the file to another uid and gid; its mode stays 0600, so only the owner check can refuse
  // it.
  ASSERT_EQ(0, ::chown(Path("seal.key").c_str(), 65534, 65534));
  uint64_t epoch = 0;
  SecretKey read;
  const kx::Status s = ReadSealingKeyFile(Path("seal.key"), &epoch, &read);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  // The message is checked too, because mode and owner refusals share kInvalidArgument.
  EXPECT_NE(std::string::npos, s.message().find("not owned"));
}

}  // namespace
}  // namespace kxls::seal
