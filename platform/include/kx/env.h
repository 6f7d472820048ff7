// The seam between the project and the operating system: files, environment,
// clock, host name and module loading. Tests replace the process-wide Env with a wrapper
// that overrides one call to inject a fault or move the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kx/status.h"

namespace kx {

class Env {
 public:
  virtual ~Env() = default;

  // The Env every component uses unless a test installed another.
  static Env* Default();
  // Installs env process-wide and returns the previous one; nullptr restores
  // the real operating system. The caller keeps ownership.
  static Env* SetForTesting(Env* env);

  // Environment variable; empty when unset.
  virtual std::string GetEnvVar(const std::string& name) = 0;

  // Whole-file reads and writes. WriteFileAtomic writes a temporary file in
  // the same directory, syncs it and renames it over path (then syncs the
  // directory), so a reader sees either the old or the new content, never a
  // mix.
  struct WriteOptions {
    // The new file's mode from its creation on (no umask applies); -1: an
    // existing file's mode, else newMode as the umask narrows it.
    int mode = -1;
    int newMode = 0644;
    // false: never over an existing file (AlreadyExists-like IoError).
    bool replace = true;
    // false: no fsync of the file or its directory. Readers still see the
    // old or the new content whole; only a power cut may leave the old one.
    bool sync = true;
  };
  virtual Status ReadFile(const std::string& path, std::string* content) = 0;
  virtual Status WriteFileAtomic(const std::string& path, const std::string& content,
                                 const WriteOptions& options) = 0;
  Status WriteFileAtomic(const std::string& path, const std::string& content) {
    return WriteFileAtomic(path, content, WriteOptions());
  }
  // Copies the file at from into a new file at to, with from's mode, and
  // syncs it: never over an existing file, never through a link planted at
  // to. A failure leaves nothing at to.
  virtual Status CopyToNewFile(const std::string& from, const std::string& to) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // Whether this process may write path (a directory: make and remove
  // files in it); false on a read-only mount whatever the modes say.
  virtual bool IsWritable(const std::string& path) = 0;
  // What identifies a file's state: any write to it changes the size, the
  // modification time or the change time; a replacement changes the inode.
  struct FileStat {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeNanos = 0;  // since 1970-01-01 UTC
    int64_t ctimeNanos = 0;
    int64_t birthNanos = 0;  // when it was made; 0 where the file system keeps none
    // What it is and who may use it; a change of either changes ctimeNanos.
    enum class Kind { kRegular, kDirectory, kLink, kOther };
    Kind kind = Kind::kRegular;
    uint32_t permissions = 0;  // the mode's low twelve bits
    uint32_t owner = 0;        // the owning user's id
    bool operator==(const FileStat&) const = default;
  };
  // NotFound when path does not exist. Stat follows a link to its file;
  // LinkStat describes the link itself (kind kLink).
  virtual Status Stat(const std::string& path, FileStat* stat) = 0;
  virtual Status LinkStat(const std::string& path, FileStat* stat) = 0;

  // A file held open to read or write at offsets: records changed in place,
  // a lock file whose content is the lock holder's news, a secret read into
  // memory the caller wipes. Stat and the lock concern the open file,
  // whatever its path names by now; closing it gives the lock up.
  class File {
   public:
    virtual ~File() = default;
    // Up to n bytes at offset into out; *got < n only at the file's end.
    virtual Status Read(uint64_t offset, size_t n, char* out, size_t* got) = 0;
    // All of bytes at offset, or a failure.
    virtual Status Write(uint64_t offset, std::string_view bytes) = 0;
    virtual Status Truncate(uint64_t size) = 0;
    // The file's data to the disk.
    virtual Status Sync() = 0;
    virtual Status Stat(FileStat* stat) = 0;
    // An exclusive advisory lock between processes, without waiting:
    // *taken is false while another holder has it.
    virtual Status TryLock(bool* taken) = 0;
    virtual void Unlock() = 0;
  };
  enum class OpenMode { kRead, kReadWrite, kCreateReadWrite };
  // Opens path, never through a link at its last name. kCreateReadWrite
  // makes a missing file with newMode as the umask narrows it.
  virtual Status OpenFile(const std::string& path, OpenMode how, int newMode,
                          std::unique_ptr<File>* file) = 0;
  // Creates path and every missing parent; existing directories are fine.
  virtual Status CreateDirectories(const std::string& path) = 0;
  // Removes the directory entry path (a link itself, never what it points
  // to); NotFound when there is none.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Calls fn with the name of each entry of the directory dir but "." and
  // "..", in the directory's order, and whether it is a directory itself
  // (a link counts as what its name says, not followed). The names are the
  // bytes the file system holds.
  virtual Status ListDirectory(
      const std::string& dir,
      const std::function<void(std::string_view name, bool isDirectory)>& fn) = 0;
  // Appends bytes to the file at path in one write, making it (with mode
  // 0644 as the umask narrows it) when missing; never through a link.
  virtual Status AppendToFile(const std::string& path, std::string_view bytes) = 0;
  // Flushes what was written to the file at path to the disk.
  virtual Status SyncFile(const std::string& path) = 0;

  // Exclusive advisory lock between processes, held until UnlockFile.
  virtual Status LockFile(const std::string& path, int* handle) = 0;
  // The same without waiting: *handle is -1 while another holder has it.
  virtual Status TryLockFile(const std::string& path, int* handle) = 0;
  // The same lock on a directory itself (it must exist), for processes that
  // take turns on what they do inside it.
  virtual Status LockDirectory(const std::string& dir, int* handle) = 0;
  virtual void UnlockFile(int handle) = 0;

  // Wall clock as microseconds since 1970-01-01 UTC.
  virtual int64_t NowMicros() = 0;
  // Monotonic clock in nanoseconds: never set back, and the same clock in
  // every process of the machine (CLOCK_MONOTONIC, as std::chrono's
  // steady_clock), so a value one process stored means the same to another.
  // Intervals (the seal epoch, the turn, retries) are measured on it.
  virtual int64_t MonotonicNanos() = 0;

  // The machine's host name as the system gives it; empty if it cannot.
  virtual std::string HostName() = 0;
  // The account the process runs as (its effective user); empty if the
  // system does not name it.
  virtual std::string UserName() = 0;

  // Loads a shared library; on failure returns nullptr and sets *error.
  virtual void* LoadLibrary(const std::string& path, std::string* error) = 0;
  virtual void* GetSymbol(void* library, const char* name) = 0;
};

// Forwards every call to another Env; a test derives from it and overrides
// only the call it wants to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::string GetEnvVar(const std::string& n) override { return target_->GetEnvVar(n); }
  Status ReadFile(const std::string& p, std::string* c) override { return target_->ReadFile(p, c); }
  using Env::WriteFileAtomic;
  Status WriteFileAtomic(const std::string& p, const std::string& c,
                         const WriteOptions& o) override {
    return target_->WriteFileAtomic(p, c, o);
  }
  Status CopyToNewFile(const std::string& f, const std::string& t) override {
    return target_->CopyToNewFile(f, t);
  }
  bool FileExists(const std::string& p) override { return target_->FileExists(p); }
  bool IsWritable(const std::string& p) override { return target_->IsWritable(p); }
  Status Stat(const std::string& p, FileStat* s) override { return target_->Stat(p, s); }
  Status LinkStat(const std::string& p, FileStat* s) override { return target_->LinkStat(p, s); }
  Status OpenFile(const std::string& p, OpenMode how, int m, std::unique_ptr<File>* f) override {
    return target_->OpenFile(p, how, m, f);
  }
  Status CreateDirectories(const std::string& p) override { return target_->CreateDirectories(p); }
  Status RemoveFile(const std::string& p) override { return target_->RemoveFile(p); }
  Status ListDirectory(
      const std::string& d,
      const std::function<void(std::string_view name, bool isDirectory)>& fn) override {
    return target_->ListDirectory(d, fn);
  }
  Status AppendToFile(const std::string& p, std::string_view b) override {
    return target_->AppendToFile(p, b);
  }
  Status SyncFile(const std::string& p) override { return target_->SyncFile(p); }
  Status LockFile(const std::string& p, int* h) override { return target_->LockFile(p, h); }
  Status TryLockFile(const std::string& p, int* h) override { return target_->TryLockFile(p, h); }
  Status LockDirectory(const std::string& d, int* h) override { return target_->LockDirectory(d, h); }
  void UnlockFile(int h) override { target_->UnlockFile(h); }
  int64_t NowMicros() override { return target_->NowMicros(); }
  int64_t MonotonicNanos() override { return target_->MonotonicNanos(); }
  std::string HostName() override { return target_->HostName(); }
  std::string UserName() override { return target_->UserName(); }
  void* LoadLibrary(const std::string& p, std::string* e) override {
    return target_->LoadLibrary(p, e);
  }
  void* GetSymbol(void* l, const char* n) override { return target_->GetSymbol(l, n); }

 private:
  Env* target_;
};

}  // namespace kx
