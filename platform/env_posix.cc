// The real operating system behind Env.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kx/env.h"
#include "kx/path.h"

namespace kx {

namespace {

Status PathError(const std::string& path, int err) {
  if (err == ENOENT) return Status::NotFound(Status::FromErrno(path, err).message());
  return Status::FromErrno(path, err);
}

// Retries the short writes and interruptions a regular file can still give.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// flock, tried again when a signal interrupts it: 0, or the errno it
// failed with (EWOULDBLOCK: another holder has it, with LOCK_NB).
int Flock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// An open descriptor; its reads and writes go to offsets, so one file may
// serve several callers without a shared position.
class PosixFile final : public Env::File {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Status Read(uint64_t offset, size_t n, char* out, size_t* got) override {
    *got = 0;
    while (*got < n) {
      const ssize_t r = ::pread(fd_, out + *got, n - *got, static_cast<off_t>(offset + *got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::FromErrno(path_, errno);
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status Write(uint64_t offset, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Status::FromErrno(path_, w < 0 ? errno : EIO);
      done += static_cast<size_t>(w);
    }
    return Status::OK();
  }

  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Status::FromErrno(path_, errno);
    return Status::OK();
  }

  Status Sync() override {
    if (::fdatasync(fd_) != 0) return Status::FromErrno(path_, errno);
    return Status::OK();
  }

  Status Stat(Env::FileStat* stat) override;

  Status TryLock(bool* taken) override {
    const int err = Flock(fd_, LOCK_EX | LOCK_NB);
    *taken = err == 0;
    return err == 0 || err == EWOULDBLOCK ? Status::OK() : Status::FromErrno(path_, err);
  }

  void Unlock() override { ::flock(fd_, LOCK_UN); }

 private:
  const std::string path_;
  const int fd_;
};

class PosixEnv final : public Env {
 public:
  std::string GetEnvVar(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }

  Status ReadFile(const std::string& path, std::string* content) override {
    content->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError(path, errno);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return Status::FromErrno(path, err);
      }
      if (n == 0) break;
      content->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Status::OK();
  }

  Status CopyToNewFile(const std::string& from, const std::string& to) override {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return Status::FromErrno(from, errno);
    struct stat st;
    if (::fstat(in, &st) != 0) {
      const int err = errno;
      ::close(in);
      return Status::FromErrno(from, err);
    }
    // Created owner-only; the source's mode once the content is whole.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      const int err = errno;
      ::close(in);
      return Status::FromErrno(to, err);
    }
    int err = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      if (!WriteAll(out, buf, static_cast<size_t>(n))) {
        err = errno ? errno : EIO;
        break;
      }
    }
    ::close(in);
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    if (err) {
      ::unlink(to.c_str());
      return Status::FromErrno(to, err);
    }
    return Status::OK();
  }

  // The temporary name carries the pid and a counter so that threads and
  // processes writing the same file never share one. O_EXCL|O_NOFOLLOW make
  // sure a name planted in the directory beforehand (a symlink above all) is
  // never written through.
  using Env::WriteFileAtomic;
  Status WriteFileAtomic(const std::string& path, const std::string& content,
                         const WriteOptions& options) override {
    static std::atomic<uint64_t> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    mode_t mode = static_cast<mode_t>(options.newMode) & 0777;
    bool set_mode = false;
    struct stat st;
    if (options.mode >= 0) {
      mode = static_cast<mode_t>(options.mode) & 07777;
      set_mode = true;
    } else if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      set_mode = true;
    }
    // A given mode is the creation mode too, so the content is never
    // readable by more than it allows, not even before the fchmod.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          options.mode >= 0 ? (mode & 0700) : mode);
    if (fd < 0) return Status::FromErrno(tmp, errno);
    auto fail = [&](int err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::FromErrno(tmp, err);
    };
    // The umask narrowed the creation mode; a given or existing mode wins.
    if (set_mode && ::fchmod(fd, mode) != 0) return fail(errno);
    if (!WriteAll(fd, content.data(), content.size())) return fail(errno);
    if (options.sync && ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Status::FromErrno(tmp, err);
    }
    // Never over an existing file: link fails where rename would replace.
    if (options.replace ? ::rename(tmp.c_str(), path.c_str()) != 0
                        : ::link(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Status::FromErrno(path, err);
    }
    if (!options.replace) ::unlink(tmp.c_str());
    if (!options.sync) return Status::OK();
    // The rename is durable only once the directory entry is.
    const std::string dir = DirName(path);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Status::FromErrno(dir, errno);
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return Status::FromErrno(dir, err);
    return Status::OK();
  }

  bool FileExists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  bool IsWritable(const std::string& path) override { return ::access(path.c_str(), W_OK) == 0; }

  Status Stat(const std::string& path, FileStat* out) override {
    return StatAt(AT_FDCWD, path, 0, path, out);
  }

  Status LinkStat(const std::string& path, FileStat* out) override {
    return StatAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, path, out);
  }

  // path relative to dir (AT_FDCWD: the working directory); an empty path
  // with AT_EMPTY_PATH describes dir itself, an open file. name: the file
  // as a failure names it.
  static Status StatAt(int dir, const std::string& path, int flags, const std::string& name,
                       FileStat* out) {
    *out = FileStat();
    struct statx sx;
    constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(dir, path.c_str(), flags, kWanted, &sx) != 0) return PathError(name, errno);
    auto nanos = [](const statx_timestamp& t) {
      return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // As stat's st_dev, which other readers of the same file compare.
    out->device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out->inode = sx.stx_ino;
    out->size = sx.stx_size;
    out->mtimeNanos = nanos(sx.stx_mtime);
    out->ctimeNanos = nanos(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) out->birthNanos = nanos(sx.stx_btime);
    out->kind = S_ISREG(sx.stx_mode)   ? FileStat::Kind::kRegular
                : S_ISDIR(sx.stx_mode) ? FileStat::Kind::kDirectory
                : S_ISLNK(sx.stx_mode) ? FileStat::Kind::kLink
                                       : FileStat::Kind::kOther;
    out->permissions = sx.stx_mode & 07777;
    out->owner = sx.stx_uid;
    return Status::OK();
  }

  Status OpenFile(const std::string& path, OpenMode how, int newMode,
                  std::unique_ptr<File>* file) override {
    file->reset();
    int flags = O_NOFOLLOW | O_CLOEXEC;
    flags |= how == OpenMode::kRead ? O_RDONLY : O_RDWR;
    if (how == OpenMode::kCreateReadWrite) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(newMode));
    if (fd < 0) return PathError(path, errno);
    file->reset(new PosixFile(path, fd));
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathError(path, errno);
    return Status::OK();
  }

  Status ListDirectory(
      const std::string& path,
      const std::function<void(std::string_view name, bool isDirectory)>& fn) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return PathError(path, errno);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDirectory = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {  // file systems that leave the type to a stat
        struct stat st;
        isDirectory = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
      }
      fn(name, isDirectory);
    }
    ::closedir(dir);
    return Status::OK();
  }

  Status AppendToFile(const std::string& path, std::string_view bytes) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return PathError(path, errno);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    ::close(fd);
    if (n < 0) return PathError(path, err);
    if (static_cast<size_t>(n) != bytes.size()) return PathError(path, EIO);
    return Status::OK();
  }

  Status SyncFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return PathError(path, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? Status::OK() : PathError(path, err);
  }

  Status CreateDirectories(const std::string& path) override {
    if (path.empty()) return Status::InvalidArgument("empty directory path");
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      const std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix.back() == '/') continue;  // "//" in the path
      if (::mkdir(prefix.c_str(), 0755) == 0) continue;
      const int err = errno;
      struct stat st;
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathError(prefix, err);
    }
    return Status::OK();
  }

  // The registry's lock file may be read by others; a sealing chain's lock
  // lies beside its owner-only key.
  Status LockFile(const std::string& path, int* handle) override {
    return Lock(path, 0644, /*wait=*/true, handle);
  }

  Status TryLockFile(const std::string& path, int* handle) override {
    return Lock(path, 0600, /*wait=*/false, handle);
  }

  Status LockDirectory(const std::string& path, int* handle) override {
    *handle = -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno(path, errno);
    if (const int err = Flock(fd, LOCK_EX); err != 0) {
      ::close(fd);
      return Status::FromErrno(path, err);
    }
    *handle = fd;
    return Status::OK();
  }

  void UnlockFile(int handle) override {
    if (handle < 0) return;
    ::flock(handle, LOCK_UN);
    ::close(handle);
  }

  // An exclusive flock on the file (made with `mode` if missing). Without
  // waiting, a lock another holder has leaves *handle at -1 and is no error.
  static Status Lock(const std::string& path, mode_t mode, bool wait, int* handle) {
    *handle = -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Status::FromErrno(path, errno);
    if (const int err = Flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); err != 0) {
      ::close(fd);
      return !wait && err == EWOULDBLOCK ? Status::OK() : Status::FromErrno(path, err);
    }
    *handle = fd;
    return Status::OK();
  }

  int64_t NowMicros() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  int64_t MonotonicNanos() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  std::string HostName() override {
    // Host names are at most HOST_NAME_MAX bytes; a longer buffer and an
    // explicit terminator cover a system that cuts without one.
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return "";
    return name;
  }

  std::string UserName() override {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !pw.pw_name) {
      return "";
    }
    return pw.pw_name;
  }

  void* LoadLibrary(const std::string& path, std::string* error) override {
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* msg = ::dlerror();
      if (error) *error = msg ? msg : ("cannot load " + path);
    }
    return lib;
  }

  void* GetSymbol(void* library, const char* name) override { return ::dlsym(library, name); }
};

// Never destroyed: components may still use it from static destructors.
PosixEnv* RealEnv() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

std::atomic<Env*> g_test_env{nullptr};

Status PosixFile::Stat(Env::FileStat* stat) {
  return PosixEnv::StatAt(fd_, "", AT_EMPTY_PATH, path_, stat);
}

}  // namespace

Env* Env::Default() {
  Env* e = g_test_env.load(std::memory_order_acquire);
  return e ? e : RealEnv();
}

Env* Env::SetForTesting(Env* env) {
  Env* prev = g_test_env.exchange(env, std::memory_order_acq_rel);
  return prev ? prev : RealEnv();
}

}  // namespace kx
