#include "kx/env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kx {
namespace {

class EnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kx-env-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    from_ = (dir_ / "from").string();
    to_ = (dir_ / "to").string();
    ASSERT_TRUE(Env::Default()->WriteFileAtomic(from_, "logbook bytes").ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::string s;
    return Env::Default()->ReadFile(path, &s).ok() ? s : "<unreadable>";
  }

  std::filesystem::path dir_;
  std::string from_, to_;
};

TEST_F(EnvFilesTest, CopiesTheContentWithTheSourcesMode) {
  ASSERT_EQ(::chmod(from_.c_str(), 0640), 0);
  ASSERT_TRUE(Env::Default()->CopyToNewFile(from_, to_).ok());
  EXPECT_EQ(Read(to_), "logbook bytes");
  struct stat st;
  ASSERT_EQ(::stat(to_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Never over what is at the target: a file, or a link planted there, whose
// own target is neither written nor created.
TEST_F(EnvFilesTest, NeverWritesOverOrThroughWhatIsThere) {
  ASSERT_TRUE(Env::Default()->WriteFileAtomic(to_, "kept").ok());
  Status st = Env::Default()->CopyToNewFile(from_, to_);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.errnum(), EEXIST) << st.ToString();
  EXPECT_EQ(Read(to_), "kept");

  const std::string victim = (dir_ / "victim").string();
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  st = Env::Default()->CopyToNewFile(from_, link);
  EXPECT_EQ(st.errnum(), EEXIST) << st.ToString();
  EXPECT_FALSE(std::filesystem::exists(victim));
}

// A listing names each entry once with whether it is a directory (a link
// to one is not), never "." or ".."; a missing directory is an error.
TEST_F(EnvFilesTest, ListsADirectoryWithItsSubdirectories) {
  std::filesystem::create_directories(dir_ / "sub.KXL");
  ASSERT_EQ(::symlink((dir_ / "sub.KXL").c_str(), (dir_ / "link").c_str()), 0);
  std::map<std::string, bool> seen;
  ASSERT_TRUE(Env::Default()
                  ->ListDirectory(dir_.string(),
                                  [&](std::string_view name, bool isDirectory) {
                                    EXPECT_TRUE(seen.emplace(name, isDirectory).second) << name;
                                  })
                  .ok());
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"from", false}, {"sub.KXL", true}, {"link", false}}));
  const Status st = Env::Default()->ListDirectory((dir_ / "gone").string(), [](auto, bool) {});
  EXPECT_TRUE(st.IsNotFound()) << st.ToString();
}

// Appends go to the end of the file, which they make when missing, and
// never through a link planted at the path.
TEST_F(EnvFilesTest, AppendsAndSyncsWithoutFollowingALink) {
  Env* env = Env::Default();
  ASSERT_TRUE(env->AppendToFile(to_, "one ").ok());
  ASSERT_TRUE(env->AppendToFile(to_, "two").ok());
  EXPECT_EQ(Read(to_), "one two");
  EXPECT_TRUE(env->SyncFile(to_).ok());
  EXPECT_TRUE(env->SyncFile((dir_ / "gone").string()).IsNotFound());

  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(from_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(env->AppendToFile(link, "planted").ok());
  EXPECT_EQ(Read(from_), "logbook bytes");
}

// A directory's lock is held against other processes until it is let go.
TEST_F(EnvFilesTest, ADirectoryLockKeepsOtherProcessesWaiting) {
  Env* env = Env::Default();
  int handle = -1;
  ASSERT_TRUE(env->LockDirectory(dir_.string(), &handle).ok());
  ASSERT_GE(handle, 0);
  auto otherProcessGetsIt = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(otherProcessGetsIt());
  env->UnlockFile(handle);
  EXPECT_TRUE(otherProcessGetsIt());
  EXPECT_FALSE(env->LockDirectory((dir_ / "gone").string(), &handle).ok());
  EXPECT_EQ(handle, -1);
}

// A file held open: reads and writes at offsets, a shorter end, what it is
// and who owns it; never opened through a link, which LinkStat names as one.
TEST_F(EnvFilesTest, AnOpenFileReadsAndWritesInPlace) {
  Env* env = Env::Default();
  std::unique_ptr<Env::File> file;
  ASSERT_TRUE(env->OpenFile(from_, Env::OpenMode::kReadWrite, 0, &file).ok());
  ASSERT_TRUE(file->Write(8, "BYTES").ok());
  char buf[32];
  size_t got = 0;
  ASSERT_TRUE(file->Read(0, sizeof buf, buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), "logbook BYTES");  // short only at the end
  ASSERT_TRUE(file->Truncate(7).ok());
  ASSERT_TRUE(file->Sync().ok());
  EXPECT_EQ(Read(from_), "logbook");

  ASSERT_EQ(::chmod(from_.c_str(), 0640), 0);
  Env::FileStat open, named;
  ASSERT_TRUE(file->Stat(&open).ok());
  ASSERT_TRUE(env->Stat(from_, &named).ok());
  EXPECT_EQ(open, named);
  EXPECT_EQ(open.kind, Env::FileStat::Kind::kRegular);
  EXPECT_EQ(open.size, 7u);
  EXPECT_EQ(open.permissions, 0640u);
  EXPECT_EQ(open.owner, ::geteuid());
  // The open file is what it describes, whatever the name holds by now.
  ASSERT_TRUE(env->WriteFileAtomic(from_, "replaced").ok());
  Env::FileStat renamed;
  ASSERT_TRUE(file->Stat(&open).ok());
  ASSERT_TRUE(env->Stat(from_, &renamed).ok());
  EXPECT_EQ(open.inode, named.inode);
  EXPECT_NE(renamed.inode, named.inode);
  EXPECT_EQ(open.size, 7u);

  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(from_.c_str(), link.c_str()), 0);
  for (Env::OpenMode how :
       {Env::OpenMode::kRead, Env::OpenMode::kReadWrite, Env::OpenMode::kCreateReadWrite}) {
    EXPECT_FALSE(env->OpenFile(link, how, 0600, &file).ok());
  }
  Env::FileStat st;
  ASSERT_TRUE(env->LinkStat(link, &st).ok());
  EXPECT_EQ(st.kind, Env::FileStat::Kind::kLink);
  ASSERT_TRUE(env->Stat(link, &st).ok());
  EXPECT_EQ(st.kind, Env::FileStat::Kind::kRegular);
  ASSERT_TRUE(env->LinkStat(dir_.string(), &st).ok());
  EXPECT_EQ(st.kind, Env::FileStat::Kind::kDirectory);
  EXPECT_TRUE(env->LinkStat((dir_ / "gone").string(), &st).IsNotFound());
  EXPECT_TRUE(env->OpenFile((dir_ / "gone").string(), Env::OpenMode::kRead, 0, &file).IsNotFound());

  const mode_t mask = ::umask(0);
  const Status made = env->OpenFile(to_, Env::OpenMode::kCreateReadWrite, 0600, &file);
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.ToString();
  ASSERT_TRUE(file->Stat(&st).ok());
  EXPECT_EQ(st.permissions, 0600u);
  EXPECT_EQ(st.size, 0u);
}

// An open file's lock: held against another process until let go, and
// given up when the file is closed.
TEST_F(EnvFilesTest, AnOpenFilesLockKeepsOtherProcessesOut) {
  Env* env = Env::Default();
  auto otherProcessGetsIt = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      std::unique_ptr<Env::File> other;
      bool taken = false;
      ::_exit(env->OpenFile(from_, Env::OpenMode::kReadWrite, 0, &other).ok() &&
                      other->TryLock(&taken).ok() && taken
                  ? 0
                  : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  std::unique_ptr<Env::File> file;
  ASSERT_TRUE(env->OpenFile(from_, Env::OpenMode::kReadWrite, 0, &file).ok());
  bool taken = false;
  ASSERT_TRUE(file->TryLock(&taken).ok());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(otherProcessGetsIt());
  file->Unlock();
  EXPECT_TRUE(otherProcessGetsIt());
  ASSERT_TRUE(file->TryLock(&taken).ok() && taken);
  EXPECT_FALSE(otherProcessGetsIt());
  file.reset();
  EXPECT_TRUE(otherProcessGetsIt());
}

TEST_F(EnvFilesTest, AMissingSourceLeavesNothing) {
  const Status st = Env::Default()->CopyToNewFile((dir_ / "gone").string(), to_);
  EXPECT_EQ(st.errnum(), ENOENT) << st.ToString();
  EXPECT_FALSE(std::filesystem::exists(to_));
}


// The mode of what WriteFileAtomic writes: a given mode as given, an
// existing file's kept, else the new-file mode as the umask narrows it.
TEST_F(EnvFilesTest, AnAtomicWriteGivesTheModeItWasAskedFor) {
  struct Case {
    const char* what;
    int mode, newMode, existing;  // existing: -1 none
    mode_t want;
  } cases[] = {
      {"given", 0600, 0644, -1, 0600},
      {"given over an existing file", 0600, 0644, 0644, 0600},
      {"a new file", -1, 0644, -1, 0644},
      {"a new logbook (0666)", -1, 0666, -1, 0664},
      {"an existing file's", -1, 0666, 0640, 0640},
  };
  const mode_t old = ::umask(002);
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.what).string();
    if (c.existing >= 0) {
      ASSERT_TRUE(Env::Default()->WriteFileAtomic(path, "old").ok());
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    Env::WriteOptions options;
    options.mode = c.mode;
    options.newMode = c.newMode;
    options.sync = false;
    ASSERT_TRUE(Env::Default()->WriteFileAtomic(path, "new", options).ok()) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.what;
    EXPECT_EQ(Read(path), "new") << c.what;
  }
  ::umask(old);
}

// Another process reads the values one process stored (the seal turn's
// epoch start), possibly one that measures with std::chrono's steady clock:
// the two are one clock.
TEST(MonotonicClockTest, IsTheMachinesSteadyClock) {
  Env* env = Env::Default();
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  const int64_t a = env->MonotonicNanos();
  const int64_t b = env->MonotonicNanos();
  const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
}

}  // namespace
}  // namespace kx
