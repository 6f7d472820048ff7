// Turns on a project's seal chain between processes. Every client process
// loads its own server, and each record is sealed over the one before it,
// so the processes that write a project take turns: a turn is an exclusive
// flock on "<sealing key file>.lock", held while the process writes and
// given up when it has been idle for a moment (or has held the turn long
// enough that a waiting process must get its go). Within one process the
// turn is shared by its server objects, which LogbookLock() serialises.
//
// The lock file holds the chain's head, so that the next taker knows
// whether the chain moved on since its own last turn and, if so, where it
// ends, without searching every logbook. Its layout (integers
// little-endian, texts UTF-16LE):
//
//   offset  size  field
//   0       8     magic "KXSEALT\0"
//   8       4     format version, 1
//   12      4     state: 0 a turn is on (the chain may have moved on: load
//                 it from the stores), 1 released (the fields below hold)
//   16      16    the writer that took the turn last
//   32      16    the boot the epoch start below belongs to
//   48      8     when the open epoch began (CLOCK_MONOTONIC nanoseconds)
//   56      8     the open epoch's number
//   64      8     records sealed in the open epoch
//   72      32    the chain's last seal
//   104     4+2n  the store of the chain's end (length n in units, units)
//   ...     4+2n  its table on a server (empty for a file)
//   ...     4+2n  its logbook's name
//   ...     32    BLAKE2b-256 (unkeyed) of everything before
//
// A taker writes state 0 before it changes anything, so a process killed in
// its turn leaves state 0 and the next taker searches the stores. The file
// is as private as the key beside it (mode 0600): whoever could change the
// head could read the key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kx/env.h"
#include "kx/status.h"
#include "seal/seal_chain.h"

namespace kxls {

// Where the chain ends, as a released turn leaves it.
struct ChainHead {
  uint64_t epoch = 0;           // the open epoch
  int64_t recordsInEpoch = 0;   // records sealed in it so far
  seal::Seal last{};            // the chain's last seal
  // When the open epoch began, on this machine's monotonic clock; empty
  // when it began before the machine's last boot (or is unknown).
  std::optional<std::chrono::steady_clock::time_point> epochStarted;
  std::u16string databaseName;  // the store of the chain's end
  std::u16string tableName;     // its logbook table on a server; empty for a file
  std::u16string logbookName;   // its logbook's name as clients see it
};

std::string EncodeChainHead(const std::array<uint8_t, 16>& writer, const ChainHead* head);
// False when the bytes are no head (short, wrong magic or checksum); then
// neither output is touched. *head is empty for a turn that is on.
bool DecodeChainHead(std::string_view bytes, std::array<uint8_t, 16>* writer,
                     std::optional<ChainHead>* head);

class SealTurn {
 public:
  using Writer = std::array<uint8_t, 16>;
  // What the chain's head is when the turn is given up; empty when the
  // writer does not know it (a failed write dropped its chain).
  using HeadSource = std::function<std::optional<ChainHead>()>;

  // The process's turn object for the lock file at path (created 0600 when
  // missing), shared by every server of the process.
  static kx::Status Open(const std::string& path, std::shared_ptr<SealTurn>* out);
  // A new writer's identity (random).
  static Writer NewWriter();

  ~SealTurn();
  SealTurn(const SealTurn&) = delete;
  SealTurn& operator=(const SealTurn&) = delete;

  // Takes the turn for writer, waiting up to `wait` while another process
  // has it. *changed: another writer took a turn since this writer's last,
  // so the writer's chain in memory is stale; *head is where the chain
  // ends then, when that is known. Busy when the wait ran out. REQUIRES:
  // LogbookLock() held, until the writer is done with the chain.
  kx::Status Take(const Writer& writer, HeadSource source, std::chrono::milliseconds wait,
                  bool* changed, std::optional<ChainHead>* head);

  // Gives the turn up when it was not taken for `idle`, or was held for
  // `longest` (then this process lets a moment pass before it takes the
  // turn again, so that a waiting process gets it). REQUIRES: LogbookLock()
  // held, no write of the chain under way.
  void ReleaseIfDue(std::chrono::milliseconds idle, std::chrono::milliseconds longest);
  // Gives the turn up now. REQUIRES: as ReleaseIfDue.
  void Release();
  // The writer stops: the turn is given up when it holds it, and its head
  // is no longer asked for.
  void Forget(const Writer& writer);

  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  SealTurn(std::string path, std::unique_ptr<kx::Env::File> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  kx::Status WriteHead(const Writer& writer, const ChainHead* head);

  const std::string path_;
  const std::unique_ptr<kx::Env::File> file_;
  bool held_ = false;
  Writer writer_{};      // who took the turn last, in this process (valid while held_)
  HeadSource source_;    // writer_'s head
  std::chrono::steady_clock::time_point takenAt_, lastUse_, yieldUntil_;
};

}  // namespace kxls
