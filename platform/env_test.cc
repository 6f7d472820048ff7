#include "kx/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kx {
namespace {

class CopyToNewFileTest : public ::testing::Test {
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

TEST_F(CopyToNewFileTest, CopiesTheContentWithTheSourcesMode) {
  ASSERT_EQ(::chmod(from_.c_str(), 0640), 0);
  ASSERT_TRUE(Env::Default()->CopyToNewFile(from_, to_).ok());
  EXPECT_EQ(Read(to_), "logbook bytes");
  struct stat st;
  ASSERT_EQ(::stat(to_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Never over what is at the target: a file, or a link planted there, whose
// own target is neither written nor created.
TEST_F(CopyToNewFileTest, NeverWritesOverOrThroughWhatIsThere) {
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

TEST_F(CopyToNewFileTest, AMissingSourceLeavesNothing) {
  const Status st = Env::Default()->CopyToNewFile((dir_ / "gone").string(), to_);
  EXPECT_EQ(st.errnum(), ENOENT) << st.ToString();
  EXPECT_FALSE(std::filesystem::exists(to_));
}

}  // namespace
}  // namespace kx
