// The start-up configuration against the real runtime module: a project in
// the registry, its settings in TcfgSystem, read through the configuration
// access component while SInitServer runs.
#include "config/configuration_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "catalogue/catalogue_store.h"
#include "frame/server_object.h"
#include "logbook/current_logbook.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/create_db.h"
#include "store/store.h"
#include "logbook/testing/pg_test_server.h"
#include "testing/temp_registry.h"
#include "runtime/kernel_link.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kx::ComPtr;
using kx::reg::Hive;

// The registry key the Line1 project is registered under. SetUp stores its Path and DataPath
// there.
constexpr const char* kProjects = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects\\Line1";

class ConfigurationLoader : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_MESSAGE_LOG", (registry_.dir() + "/messages.log").c_str(), 1);
    void* module = ::dlopen(kxtest::BuiltModule("KXRuntime").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    // Registering the runtime module lets CLSIDFromProgID find the configuration access component
    // in both Write and the loader.
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(::dlsym(module, "DllRegisterServer"))(), S_OK);
    ::dlclose(module);

    project_ = registry_.dir() + "/Line1";
    std::filesystem::create_directories(project_);
    kx::reg::Registry reg(registry_.path());
    reg.SetString(Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System",
                  "Actual Project", "Standard:703:Line1");
    // The trailing slash is stored on purpose. The expected paths in the tests show it does not
    // end up doubled.
    reg.SetString(Hive::kLocalMachine, kProjects, "Path", project_ + "/");
    // The macro is expanded by the loader, so the data directory becomes <project>/Data.
    reg.SetString(Hive::kLocalMachine, kProjects, "DataPath", "<PROJECTDIR>/Data");
  }
  void TearDown() override { ::unsetenv("KX_MESSAGE_LOG"); }

  // Writes settings into the project's TcfgSystem through the component.
  void Write(std::initializer_list<std::tuple<const char16_t*, const char16_t*, const char16_t*>>
                 rows) {
    ComPtr<IKXConfigAccess> access;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kConfigAccessProgId, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IKXConfigAccess,
                               access.PutVoid()),
              S_OK);
    kx::BStr target(u"Standard:703:Line1||w");
    LONG handle = 0;
    // Writing goes through the project identifier with this suffix, while the loader opens the
    // configuration by the project database path.
    access->OpenConfiguration(target.get(), &handle);
    ASSERT_NE(handle, 0);
    // Every value is written as text. The loader's VariantChangeType turns "-1" into true, "12"
    // into 12, and fails on "weekly".
    for (const auto& [section, key, value] : rows) {
      kx::BStr s(kx::AsView(section)), k(kx::AsView(key));
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(value);
      ASSERT_EQ(access->WriteValue(handle, s.get(), k.get(), v), S_OK);
      VariantClear(&v);
    }
    access->CloseConfiguration(handle);
  }

  // SInitServer runs ReadLogbookConfiguration. Failures here are EXPECTs, so the server is
  // returned for the checks that follow.
  ComPtr<CKXEInterface> Init() {
    CKXEInterface* raw = nullptr;
    EXPECT_EQ(CKXEInterface::Create(&raw), S_OK);
    auto server = ComPtr<CKXEInterface>::Attach(raw);
    tagSERVER_STATE state;
    EXPECT_EQ(server->SInitServer(0, &state), S_OK);
    return server;
  }

  std::string Messages() {
    std::string bytes;
    kx::Env::Default()->ReadFile(registry_.dir() + "/messages.log", &bytes);
    return bytes;
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  std::string project_;
};

// The backslash in "<DATADIR>\\Logs" comes out as "/" under the expanded data directory. PageEvent
// 6 is the interval mode, so "1.2:3:4" becomes 93784 seconds.
TEST_F(ConfigurationLoader, ReadsEverySettingAndDerivesThePaths) {
  Write({{u"log_server", u"LogPath", u"<DATADIR>\\Logs"},
         {u"log_server", u"FastSave", u"-1"},
         {u"log_server", u"PageEvent", u"6"},
         {u"log_server", u"PageEventInterval", u"1.2:3:4"},
         {u"log_server", u"SystemUserText", u"system"},
         {u"log_server", u"FileName", u"Batch_@1S@"},
         {u"log_server", u"MaxFiles", u"12"},
         {u"log_server", u"RenameDamagedFiles", u"0"},
         {u"Global", u"LCID", u"1033"},
         {u"Global", u"ProjectType", u"Multi"},
         {u"config", u"UTC", u"1"},
         {u"config", u"StorageWithNames", u"-1"},
         {u"user_server", u"StoreFullUserName", u"1"}});
  auto server = Init();
  const LogbookSettings& s = server->settings;
  EXPECT_EQ(kx::Utf16ToUtf8(s.ProjectDatabasePath), project_ + "/Line1.KX7");
  EXPECT_EQ(kx::Utf16ToUtf8(s.LogPath), project_ + "/Data/Logs");
  EXPECT_TRUE(std::filesystem::is_directory(project_ + "/Data/Logs"));
  EXPECT_TRUE(s.FastSave);
  EXPECT_EQ(s.PageEvent, 6);
  EXPECT_EQ(s.PageEventInterval, 93784);
  EXPECT_EQ(s.SystemUserText, u"system");
  EXPECT_EQ(s.FileName, u"Batch_@1S@");
  EXPECT_EQ(s.MaxFiles, 12);
  EXPECT_FALSE(s.RenameDamagedFiles);
  // Never written, so the reader's default of -1 applies, which any non-zero value turns into
  // true.
  EXPECT_TRUE(s.SaveUsers);  // default
  EXPECT_FALSE(s.UseSqlServer);
  // HistoryLCID is absent (0), so the general LCID 1033 is taken.
  EXPECT_EQ(s.HistoryLCID, 1033);
  EXPECT_FALSE(s.SingleStationUserTracking);
  EXPECT_TRUE(s.UTC);
  EXPECT_TRUE(s.StorageWithNames);
  EXPECT_TRUE(s.StoreFullUserName);
  EXPECT_EQ(kx::Utf16ToUtf8(s.IndexFilePath), project_ + "/Data/Line1_Logbook.KXY");
  EXPECT_EQ(kx::Utf16ToUtf8(s.LastFilePath), project_ + "/Data/Line1_LogbookLF.KXY");
  EXPECT_FALSE(s.Seal);  // off unless the project turns it on
  EXPECT_EQ(kx::Utf16ToUtf8(s.SealKeyFile), project_ + "/seal.key");  // outside the logs
  // A valid counter handle shows that the server's later initialisation steps ran.
  EXPECT_NE(server->kernelLink().counterHandle(), -1);
  EXPECT_TRUE(server->textServer());
  std::string messages = Messages();
  EXPECT_NE(messages.find("logserver is starting ..."), std::string::npos) << messages;
  EXPECT_NE(messages.find("... started"), std::string::npos) << messages;
  EXPECT_EQ(server->SExitServer(), S_OK);
}

// DataServerConnectionTimeout is not written and stays 0. Only ConnectionTimeout 1500 ms counts,
// giving 2 seconds.
TEST_F(ConfigurationLoader, ServerStoreSettingsAndASecretThatStaysInMemory) {
  Write({{u"log_server", u"DataSystem", u"1"},
         {u"log_server", u"DataServer", u"db1:Plant<COMPUTERNAME>"},
         {u"log_server", u"DataServerUsername", u"kx"},
         {u"log_server", u"DataServerPassword", u"s3cr3t-value"},
         {u"log_server", u"UseMachineName", u"0"},
         {u"log_server", u"ConnectionTimeout", u"1500"},
         {u"log_server", u"Seal", u"-1"},
         {u"log_server", u"SealKeyFile", u"/keys/plant.key"},
         {u"Global", u"HistoryLCID", u"1031"}});
  auto server = Init();
  const LogbookSettings& s = server->settings;
  EXPECT_TRUE(s.UseSqlServer);
  EXPECT_EQ(s.DataServer, u"db1");
  EXPECT_EQ(s.SqlDatabaseName, u"@SQL@Plant");
  EXPECT_EQ(s.DataServerPassword, u"s3cr3t-value");
  EXPECT_TRUE(s.Seal);
  EXPECT_EQ(s.SealKeyFile, u"/keys/plant.key");
  EXPECT_EQ(ConnectionTimeoutSeconds.load(), 2);
  EXPECT_EQ(s.HistoryLCID, 1031);
  // The password must appear in neither the message log nor the runtime log.
  EXPECT_EQ(Messages().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log_.Text().find("s3cr3t"), std::string::npos);
  server->SExitServer();
  // The timeout is a process-wide global, so it is put back for the tests that follow.
  ConnectionTimeoutSeconds.store(20);
}

// Every setting the loader reads is in the table the tools store and check
// settings by, as the kind it is read as; with a file store and with a
// server store (whose settings only that branch reads), every one of the
// table's settings is read by one of them.
TEST_F(ConfigurationLoader, ReadsExactlyTheSettingsOfTheTable) {
  // Collects the settings read over both runs, so the final loop can find table entries that
  // neither run read.
  std::set<std::pair<std::string, std::string>> read;
  // A file store paged by interval; a server store paged on a trigger.
  for (const auto& [dataSystem, pageEvent] : {std::pair{u"0", u"6"}, std::pair{u"1", u"4"}}) {
    Write({{u"log_server", u"DataSystem", dataSystem},
           {u"log_server", u"PageEvent", pageEvent},
           {u"log_server", u"DataServer", u"db1:Plant"},
           {u"Global", u"HistoryLCID", u"0"}});
    std::vector<SettingRead> reads;
    ObserveSettingReads(&reads);
    auto server = Init();
    // Cleared before reads goes out of scope, because the loader holds only a raw pointer to it.
    ObserveSettingReads(nullptr);
    ASSERT_FALSE(reads.empty());
    for (const SettingRead& r : reads) {
      const KnownSetting* known = FindKnownSetting(r.section, r.key);
      ASSERT_NE(known, nullptr) << r.section << " " << r.key << " is read but not in the table";
      EXPECT_EQ(known->kind, r.kind) << r.section << " " << r.key;
      // "<...>": a default the server derives (from the project's directory).
      if (known->absent[0] != '<') {
        EXPECT_EQ(known->absent, r.absent) << r.section << " " << r.key;
      }
      read.insert({known->section, known->key});
    }
    server->SExitServer();
  }
  // The reverse check: a table entry read in neither run fails here.
  for (const KnownSetting& k : KnownSettings()) {
    EXPECT_TRUE(read.count({k.section, k.key})) << k.section << " " << k.key << " is never read";
  }
  ConnectionTimeoutSeconds.store(20);
}

// Linux host names run to 64 characters and more; the setting keeps 101.
TEST_F(ConfigurationLoader, TheComputerNameKeepsTheHostNameUpToItsWidth) {
  // Wraps the default environment so that only HostName is replaced. The previous environment is
  // restored at the end of the test.
  struct Host : kx::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::string HostName() override { return name; }
    std::string name;
  } host(kx::Env::Default());
  kx::Env* previous = kx::Env::SetForTesting(&host);
  host.name = "historian-line7.east.plant";
  auto server = Init();
  EXPECT_EQ(server->settings.ComputerName, u"historian-line7.east.plant");
  server->SExitServer();
  // "h" plus 120 characters is 121 characters, and the name is cut to its first 101.
  host.name = "h" + std::string(120, 'x');
  server = Init();
  EXPECT_EQ(server->settings.ComputerName, u"h" + std::u16string(100, u'x'));
  server->SExitServer();
  kx::Env::SetForTesting(previous);
}

// DataServer "<socket directory>:<port>:<database>" of the test server: the
// session the logbook opens is on that server, port and database.
TEST_F(ConfigurationLoader, DataServerReachesTheSessionWithItsPortAndDatabase) {
  KX_REQUIRE_PG();
  const std::string pg = kx::Utf16ToUtf8(kxtest::PgServer());  // "<dir>:<port>"
  // The split is at the last colon, so the socket directory keeps everything before the port.
  const std::string dir = pg.substr(0, pg.rfind(':')), port = pg.substr(pg.rfind(':') + 1);
  const std::string db = "kx_config_test_" + std::to_string(::getpid());
  const std::u16string value = kx::Utf8ToUtf16(pg + ":" + db);
  Write({{u"log_server", u"DataSystem", u"1"}, {u"log_server", u"DataServer", value.c_str()}});
  auto server = Init();
  EXPECT_EQ(kx::Utf16ToUtf8(server->settings.DataServer), pg);
  EXPECT_EQ(kx::Utf16ToUtf8(server->settings.SqlDatabaseName), "@SQL@" + db);

  // CreateDB creates both the database and the logbook L1, so the store opened next has a database
  // to connect to.
  ASSERT_TRUE(server->logbook().CreateDB(u"L1", false, false));  // the database and a logbook
  std::unique_ptr<kxdb::Connection> conn;
  ASSERT_KX_OK(kxdb::OpenStore(LogbookStoreParams(server->settings), false, &conn));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(
      conn->Query(u"SELECT current_database()::text, current_setting('port'), "
                  u"current_setting('unix_socket_directories')",
                  {}, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (kxdb::Row{kx::Utf8ToUtf16(db), kx::Utf8ToUtf16(port), kx::Utf8ToUtf16(dir)}));
  conn.reset();

  // This connection uses only "@SQL@" as the database name, because the test database cannot be
  // dropped from a session inside it. FORCE ends any session still open on it.
  kxdb::StoreParams maintenance = LogbookStoreParams(server->settings);
  maintenance.databaseName = u"@SQL@";
  ASSERT_KX_OK(kxdb::OpenStore(maintenance, false, &conn));
  EXPECT_KX_OK(conn->Execute(u"DROP DATABASE \"" + kx::Utf8ToUtf16(db) + u"\" WITH (FORCE)"));
  server->SExitServer();
}

// "[::1]:<port>:<database>" with a user and password: the session is over TCP
// to that address and port, in that database.
TEST_F(ConfigurationLoader, DataServerWithAnIpv6HostReachesTheSession) {
  KX_REQUIRE_PG();
  {
    // Binding a socket to ::1 tests for an IPv6 loopback. Without one, the test is skipped instead
    // of failing.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 &&
                    ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0) ::close(probe);
    if (!v6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  kxtest::ExtraPgServer tcp("--no-sync", "kx-config-test");
  ASSERT_FALSE(tcp.server().empty()) << "cannot start a test server on [::1]";
  const std::string db = "kx_config_test_v6_" + std::to_string(::getpid());
  const std::u16string value = kx::Utf8ToUtf16("[::1]:" + tcp.port() + ":" + db);
  // The server is reached as the effective user, with the password given to the extra test server.
  const std::u16string user = kx::Utf8ToUtf16(::getpwuid(::geteuid())->pw_name);
  Write({{u"log_server", u"DataSystem", u"1"},
         {u"log_server", u"DataServer", value.c_str()},
         {u"log_server", u"DataServerUsername", user.c_str()},
         {u"log_server", u"DataServerPassword", u"kx-config-test"}});
  auto server = Init();
  // The database is split off, leaving the bracketed address and the port in DataServer.
  EXPECT_EQ(kx::Utf16ToUtf8(server->settings.DataServer), "[::1]:" + tcp.port());

  ASSERT_TRUE(server->logbook().CreateDB(u"L1", false, false));
  std::unique_ptr<kxdb::Connection> conn;
  ASSERT_KX_OK(kxdb::OpenStore(LogbookStoreParams(server->settings), false, &conn));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(
      conn->Query(u"SELECT current_database()::text, host(inet_server_addr()), "
                  u"inet_server_port()",
                  {}, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (kxdb::Row{kx::Utf8ToUtf16(db), std::u16string(u"::1"),
                                int64_t{std::stoi(tcp.port())}}));
  server->SExitServer();
}

// PageEvent fails to convert. FastSave, read before it, keeps its value, while MaxFiles and the
// derived paths are never reached.
TEST_F(ConfigurationLoader, AnUnconvertibleValueStopsReadingButStartUpGoesOn) {
  Write({{u"log_server", u"FastSave", u"-1"},
         {u"log_server", u"PageEvent", u"weekly"},
         {u"log_server", u"MaxFiles", u"7"}});
  auto server = Init();
  const LogbookSettings& s = server->settings;
  EXPECT_TRUE(s.FastSave);          // read before the stop
  EXPECT_EQ(s.PageEvent, 0);        // default kept
  EXPECT_EQ(s.MaxFiles, 0);         // not read any more
  EXPECT_TRUE(s.IndexFilePath.empty());  // the derived steps were skipped
  EXPECT_NE(server->kernelLink().counterHandle(), -1);  // later steps still ran
  std::string messages = Messages();
  EXPECT_NE(messages.find("code=0xE073007C cannot access KXS-configurator"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("... started"), std::string::npos);
  server->SExitServer();
}

TEST_F(ConfigurationLoader, TriggerVariableMissingOrUnknownIsReported) {
  // PageEvent 4 is the trigger mode. With no Trigger written, the missing variable is reported and
  // the trigger handle stays -1.
  Write({{u"log_server", u"PageEvent", u"4"}});
  auto server = Init();
  EXPECT_EQ(server->kernelLink().triggerHandle(), -1);
  EXPECT_NE(Messages().find("archive-triggervariable not given (" + project_ + "/Line1.KX7)"),
            std::string::npos)
      << Messages();
  server->SExitServer();

  // The earlier PageEvent 4 is still stored, so this run reaches the trigger branch with an
  // unknown name.
  Write({{u"log_server", u"Trigger", u"NoSuchVariable"}});
  server = Init();
  EXPECT_NE(Messages().find("archive-triggervariable \"NoSuchVariable\" could not be found"),
            std::string::npos)
      << Messages();
  server->SExitServer();
}

TEST_F(ConfigurationLoader, WithoutTheProjectDatabaseNothingIsRead) {
  // Without the project directory, the configuration can't be opened. Nothing is read and the
  // server stops before its later steps, which the counter handle of -1 shows.
  std::filesystem::remove_all(project_);
  auto server = Init();
  EXPECT_NE(Messages().find("cannot open table \"TcfgSystem\" in project database \"" + project_ +
                            "/Line1.KX7\""),
            std::string::npos)
      << Messages();
  EXPECT_TRUE(server->settings.LogPath.empty());
  EXPECT_EQ(server->kernelLink().counterHandle(), -1);
  server->SExitServer();
}

}  // namespace
}  // namespace kxls
