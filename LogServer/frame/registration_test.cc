/*
 * Tests the registration of the log server module against a temporary registry file. Registering
 * twice must write the same text. Unregistering removes the class keys but keeps the announcement
 * key and the shared parents. A stale type-library key is removed, and a malformed file is refused
 * with its path and line and left as it was. Each test reads the file at the temporary path
 * directly and also through a Registry opened on it.
 */
#include "frame/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_registry.h"

namespace kxls {
namespace {

using kx::reg::Hive;

// Reads the whole file as one string, so a test can compare the registry text byte for byte before
// and after a call.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Registration, RegisterTwiceThenUnregisterKeepsTheAnnouncementKey) {
  kxtest::TempRegistry temp;
  kx::reg::Registry reg(temp.path());
  const std::string module = "/usr/lib/kestrix/KXLogServer.so";
  ASSERT_TRUE(RegisterLogServer(module).ok());
  std::string once = FileText(temp.path());
  ASSERT_TRUE(RegisterLogServer(module).ok());
  EXPECT_EQ(FileText(temp.path()), once);  // one set of keys, same values

  std::string run;
  ASSERT_TRUE(reg.GetString(Hive::kLocalMachine, kAnnouncementKey, "Run", &run).ok());
  EXPECT_EQ(run, "Kestrix7.LogServer.LogInterface.3");
  // A person can read what was written.
  EXPECT_NE(once.find("[HKEY_CLASSES_ROOT\\Kestrix7.LogServer.LogInterface.3]"), std::string::npos)
      << once;
  EXPECT_NE(once.find("\"ThreadingModel\"=\"Free\""), std::string::npos) << once;

  // Unregistering removes only the Run value from the announcement key, plus the class's own keys;
  // the announcement key itself and the shared CLSID parent stay.
  ASSERT_TRUE(UnregisterLogServer(module).ok());
  EXPECT_TRUE(reg.KeyExists(Hive::kLocalMachine, kAnnouncementKey));
  EXPECT_FALSE(reg.GetString(Hive::kLocalMachine, kAnnouncementKey, "Run", &run).ok());
  EXPECT_FALSE(reg.KeyExists(Hive::kClassesRoot, "Kestrix7.LogServer.LogInterface.3"));
  EXPECT_FALSE(
      reg.KeyExists(Hive::kClassesRoot, "CLSID\\{355C02D7-E703-4AEB-82E9-E9EFFE9140FA}"));
  EXPECT_TRUE(reg.KeyExists(Hive::kClassesRoot, "CLSID"));
}

// The module holds no type library, so no registration may name it as one;
// the class still names the library its interfaces belong to.
TEST(Registration, NamesTheTypeLibraryButRegistersNone) {
  kxtest::TempRegistry temp;
  kx::reg::Registry reg(temp.path());
  const std::string typelib = "TypeLib\\{FE2355F7-E703-4ab8-BC51-690AB97CBDE3}";
  // What an earlier build left behind.
  ASSERT_TRUE(reg.SetString(Hive::kClassesRoot, typelib + "\\3.0\\0\\linux64", "",
                            "/usr/lib/kestrix/KXLogServer.so")
                  .ok());
  ASSERT_TRUE(RegisterLogServer("/usr/lib/kestrix/KXLogServer.so").ok());
  // Registration removes the stale library key under TypeLib but keeps TypeLib itself.
  EXPECT_FALSE(reg.KeyExists(Hive::kClassesRoot, typelib));
  EXPECT_TRUE(reg.KeyExists(Hive::kClassesRoot, "TypeLib"));
  std::string named;
  ASSERT_TRUE(reg.GetString(Hive::kClassesRoot,
                            "CLSID\\{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}\\TypeLib", "", &named)
                  .ok());
  EXPECT_EQ(named, "{FE2355F7-E703-4ab8-BC51-690AB97CBDE3}");
}

TEST(Registration, AMalformedRegistryIsNeitherUsedNorOverwritten) {
  kxtest::TempRegistry temp;
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"A\"=\n";
  { std::ofstream(temp.path()) << broken; }
  kx::Status s = RegisterLogServer("/x/KXLogServer.so");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(temp.path() + ":4"), std::string::npos) << s.message();
  EXPECT_EQ(FileText(temp.path()), broken);
}

}  // namespace
}  // namespace kxls
