/*
 * Keeps one lock-file turn object per path in each process and moves the chain head between that
 * file and the writers. A registry of weak pointers, guarded by its own mutex, lets every Open of
 * a path share one SealTurn. Take polls the file's flock until a deadline, decodes the head left
 * there, and writes state 0 before returning. While the turn stays held, a change of writer needs
 * no file access, because the previous writer's HeadSource supplies the head. Release asks the
 * current writer's source and writes state 1 only if it gets a head, then unlocks; ReleaseIfDue
 * sets yieldUntil_ after a long hold so the next Take sleeps first.
 */
#include "sealing/seal_turn.h"

#include <sodium.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "seal/little_endian.h"
#include "kx/steady_now.h"

namespace kxls {
namespace {

constexpr char kMagic[8] = {'K', 'X', 'S', 'E', 'A', 'L', 'T', '\0'};
constexpr uint32_t kVersion = 1;
// The texts start here: 8 magic + 4 version + 4 state + 16 writer + 16 boot + 8 start + 8 epoch +
// 8 records + 32 seal = 104.
constexpr size_t kFixedBytes = 104;
constexpr size_t kChecksumBytes = 32;
// A head is small; a longer file is no head of ours.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// How often a waiting taker tries the lock again, and how long a process
// that gave the turn up after holding it long lets pass before it tries:
// a few of the waiter's tries.
constexpr auto kRetry = std::chrono::microseconds(500);
constexpr auto kYield = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

using seal::GetLe;
using seal::PutLe;

// The length counts UTF-16 units, not bytes, so u"ab" takes 4 + 2*2 = 8 bytes.
void PutText(std::string* out, const std::u16string& s) {
  PutLe(out, s.size(), 4);
  for (char16_t c : s) PutLe(out, c, 2);
}
bool GetText(std::string_view in, size_t* at, size_t end, std::u16string* s) {
  if (end - *at < 4) return false;
  const uint64_t n = GetLe(in, *at, 4);
  *at += 4;
  // Dividing the remaining bytes by 2, rather than multiplying n by 2, keeps a huge stored length
  // from overflowing before it is rejected.
  if ((end - *at) / 2 < n) return false;
  s->resize(n);
  for (uint64_t i = 0; i < n; ++i, *at += 2) (*s)[i] = static_cast<char16_t>(GetLe(in, *at, 2));
  return true;
}

// This boot's identity: a monotonic time means nothing across a reboot.
const std::array<uint8_t, 16>& BootId() {
  // Computed once per process: hex digits are packed two to a byte and every other character, such
  // as dashes and the newline, is skipped. If the file cannot be read, the id stays zeroed.
  static const std::array<uint8_t, 16> id = [] {
    std::array<uint8_t, 16> out{};
    std::string text;
    if (!kx::Env::Default()->ReadFile("/proc/sys/kernel/random/boot_id", &text).ok()) return out;
    size_t k = 0;
    for (size_t i = 0; i < text.size() && k < 32; ++i) {
      const char c = text[i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) continue;
      // An even k fills the high nibble and an odd k the low one, so "3f" gives 0x3f.
      out[k / 2] = static_cast<uint8_t>(out[k / 2] | (k % 2 ? v : v << 4));
      ++k;
    }
    return out;
  }();
  return id;
}

// Function-local statics are built on first use, so the registry exists before any static object
// could call Open.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<SealTurn>>& Registry() {
  static std::map<std::string, std::weak_ptr<SealTurn>> r;
  return r;
}

}  // namespace

std::string EncodeChainHead(const std::array<uint8_t, 16>& writer, const ChainHead* head) {
  std::string out(kMagic, sizeof kMagic);
  PutLe(&out, kVersion, 4);
  PutLe(&out, head ? 1 : 0, 4);
  out.append(reinterpret_cast<const char*>(writer.data()), writer.size());
  const ChainHead none;
  const ChainHead& h = head ? *head : none;
  // A boot id is written only with a start time; otherwise it is zeroed, and decoding then leaves
  // epochStarted empty.
  const std::array<uint8_t, 16> boot = h.epochStarted ? BootId() : std::array<uint8_t, 16>{};
  out.append(reinterpret_cast<const char*>(boot.data()), boot.size());
  const int64_t started =
      h.epochStarted
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(h.epochStarted->time_since_epoch())
                .count()
          : 0;
  PutLe(&out, static_cast<uint64_t>(started), 8);
  PutLe(&out, h.epoch, 8);
  PutLe(&out, static_cast<uint64_t>(h.recordsInEpoch), 8);
  out.append(reinterpret_cast<const char*>(h.last.data()), h.last.size());
  PutText(&out, h.databaseName);
  PutText(&out, h.tableName);
  PutText(&out, h.logbookName);
  uint8_t sum[kChecksumBytes];
  // crypto_generichash with no key and a 32-byte output covers every byte written so far,
  // including the magic and the state.
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(out.data()),
                     out.size(), nullptr, 0);
  out.append(reinterpret_cast<const char*>(sum), sizeof sum);
  return out;
}

bool DecodeChainHead(std::string_view bytes, std::array<uint8_t, 16>* writer,
                     std::optional<ChainHead>* head) {
  // The smallest head is 104 + three empty texts of 4 length bytes each + 32 = 148 bytes.
  if (bytes.size() < kFixedBytes + 12 + kChecksumBytes) return false;
  const size_t end = bytes.size() - kChecksumBytes;
  uint8_t sum[kChecksumBytes];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(bytes.data()), end,
                     nullptr, 0);
  // The checksum is checked before the magic and the state, so a change to any byte, or a missing
  // or extra byte, makes this fail.
  if (std::memcmp(sum, bytes.data() + end, sizeof sum) != 0) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || GetLe(bytes, 8, 4) != kVersion) {
    return false;
  }
  const uint64_t state = GetLe(bytes, 12, 4);
  if (state > 1) return false;
  ChainHead h;
  std::array<uint8_t, 16> boot;
  std::memcpy(boot.data(), bytes.data() + 32, boot.size());
  const int64_t started = static_cast<int64_t>(GetLe(bytes, 48, 8));
  // A monotonic time from another boot, or with a zero id from a failed read, is dropped rather
  // than restored.
  if (boot == BootId() && boot != std::array<uint8_t, 16>{}) {
    h.epochStarted = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(started)));
  }
  h.epoch = GetLe(bytes, 56, 8);
  h.recordsInEpoch = static_cast<int64_t>(GetLe(bytes, 64, 8));
  std::memcpy(h.last.data(), bytes.data() + 72, h.last.size());
  size_t at = kFixedBytes;
  // at != end rejects bytes left between the last text and the checksum.
  if (!GetText(bytes, &at, end, &h.databaseName) || !GetText(bytes, &at, end, &h.tableName) ||
      !GetText(bytes, &at, end, &h.logbookName) || at != end) {
    return false;
  }
  // The outputs are written only after every check has passed, so a false result leaves both
  // untouched.
  std::memcpy(writer->data(), bytes.data() + 16, writer->size());
  if (state == 1) {
    *head = std::move(h);
  } else {
    head->reset();
  }
  return true;
}

kx::Status SealTurn::Open(const std::string& path, std::shared_ptr<SealTurn>* out) {
  // The registry mutex is held across the file open, so two concurrent callers cannot create two
  // objects for one path.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (auto it = Registry().find(path); it != Registry().end()) {
    if ((*out = it->second.lock())) return kx::Status::OK();
  }
  // Beside an owner-only key, and as private as it.
  std::unique_ptr<kx::Env::File> file;
  kx::Status st =
      kx::Env::Default()->OpenFile(path, kx::Env::OpenMode::kCreateReadWrite, 0600, &file);
  kx::Env::FileStat stat;
  if (st.ok()) st = file->Stat(&stat);
  if (st.ok() && stat.kind != kx::Env::FileStat::Kind::kRegular) {
    st = kx::Status::InvalidArgument(path + " is not a regular file");
  }
  if (!st.ok()) return st;
  out->reset(new SealTurn(path, std::move(file)));
  Registry()[path] = *out;
  return kx::Status::OK();
}

SealTurn::Writer SealTurn::NewWriter() {
  Writer w;
  randombytes_buf(w.data(), w.size());
  return w;
}

SealTurn::~SealTurn() {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(path_);
    // The entry is erased only if it is expired: a later Open may already have registered a live
    // object under this path.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
  }
  // Closing gives the lock up (file_ goes with this object); a head left
  // at state 0 makes the next taker search the stores.
}

kx::Status SealTurn::Take(const Writer& writer, HeadSource source, std::chrono::milliseconds wait,
                          bool* changed, std::optional<ChainHead>* head) {
  *changed = false;
  head->reset();
  const Clock::time_point now = kx::SteadyNow();
  if (held_) {
    lastUse_ = now;
    if (writer_ == writer) return kx::Status::OK();
    // Another server of this process wrote last; between its writes its
    // chain in memory is whole.
    *changed = true;
    // If the previous writer gave no source, *head stays empty, so only *changed tells the new
    // writer its chain is stale.
    if (source_) *head = source_();
    writer_ = writer;
    source_ = std::move(source);
    return kx::Status::OK();
  }
  if (now < yieldUntil_) std::this_thread::sleep_for(yieldUntil_ - now);
  // The deadline is taken after the yield sleep, so the yield does not use up the caller's wait.
  const Clock::time_point deadline = kx::SteadyNow() + wait;
  for (;;) {
    bool taken = false;
    if (kx::Status st = file_->TryLock(&taken); !st.ok()) return st;
    if (taken) break;
    if (kx::SteadyNow() >= deadline) {
      // The integer division truncates the shown seconds: a 100 ms wait reads "0 s".
      return kx::Status::Busy("another process has held " + path_ + " for longer than " +
                              std::to_string(wait.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(kRetry);
  }
  held_ = true;
  takenAt_ = lastUse_ = kx::SteadyNow();
  // One byte more than the limit is read, so a file that is too long shows as n > kMaxHeadBytes.
  std::string bytes(kMaxHeadBytes + 1, '\0');
  size_t n = 0;
  const bool read = file_->Read(0, bytes.size(), bytes.data(), &n).ok();
  Writer last{};
  std::optional<ChainHead> lastHead;
  const bool known = read && n > 0 && n <= kMaxHeadBytes &&
                     DecodeChainHead(std::string_view(bytes.data(), n), &last, &lastHead);
  *changed = !(known && last == writer && lastHead);
  if (*changed && known) *head = std::move(lastHead);
  // From here the chain may change: a taker that dies in its turn leaves
  // the head saying so.
  if (kx::Status st = WriteHead(writer, nullptr); !st.ok()) {
    // Without the unlock, a failed state-0 write would keep the flock with held_ false, and no
    // Release would ever free it.
    file_->Unlock();
    held_ = false;
    return st;
  }
  writer_ = writer;
  source_ = std::move(source);
  return kx::Status::OK();
}

kx::Status SealTurn::WriteHead(const Writer& writer, const ChainHead* head) {
  const std::string bytes = EncodeChainHead(writer, head);
  if (kx::Status st = file_->Write(0, bytes); !st.ok()) return st;
  // A shorter head after a longer one must not keep the longer one's tail.
  return file_->Truncate(bytes.size());
}

void SealTurn::ReleaseIfDue(std::chrono::milliseconds idle, std::chrono::milliseconds longest) {
  if (!held_) return;
  const Clock::time_point now = kx::SteadyNow();
  // The longest hold is checked first, so a turn that is both idle and held too long still sets
  // yieldUntil_.
  if (now - takenAt_ >= longest) {
    Release();
    yieldUntil_ = now + kYield;
  } else if (now - lastUse_ >= idle) {
    Release();
  }
}

void SealTurn::Release() {
  if (!held_) return;
  // The head only when it is written whole: else it stays at state 0.
  const std::optional<ChainHead> head = source_ ? source_() : std::nullopt;
  if (head) WriteHead(writer_, &*head);
  file_->Unlock();
  held_ = false;
}

void SealTurn::Forget(const Writer& writer) {
  // Release runs while source_ is still set, so a stopping writer that holds the turn still leaves
  // its head.
  if (held_ && writer_ == writer) Release();
  // Cleared even when the turn is not held, so no later Release by another writer's switch asks
  // this writer for its head.
  if (writer_ == writer) source_ = nullptr;
}

}  // namespace kxls
