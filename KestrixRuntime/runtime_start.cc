/*
 * Builds the kernel, text server and user server from a project database and publishes them in the
 * running-object table, with every start and stop serialised through one mutex. A start resolves a
 * database path, either given or found as the active project, then opens and loads it. On any
 * failure it falls back to empty project data, drops the database and writes one warning through
 * the message sink. The objects are published either way, and the returned status reports the
 * failure. g_startDecided lets EnsureRuntimeStarted do the active-project start only when no start
 * or stop has happened before in the process.
 */
#include "runtime_start.h"

#include <memory>
#include <mutex>

#include "kernel.h"
#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "message_sink.h"
#include "project_database.h"
#include "project_lookup.h"
#include "running_objects.h"
#include "text_server.h"
#include "user_server.h"

namespace kxrt {
namespace {

constexpr char16_t kComponent[] = u"KXRuntime";
constexpr LONG kWarningLevel = 4;

std::mutex g_startMu;
bool g_startDecided = false;  // a start or stop has happened in this process

void Publish(const ProjectData& data, std::shared_ptr<ProjectDatabase> db) {
  // Attach adopts the single reference each Create returns, and registration adds the table's own
  // reference, so once these ComPtrs leave scope the table holds the only one.
  kx::ComPtr<IKXKernel> kernel = kx::ComPtr<IKXKernel>::Attach(
      Kernel::Create(data.variables, data.clients));
  kx::ComPtr<IKXTextServer2> texts =
      kx::ComPtr<IKXTextServer2>::Attach(TextServer::Create(data.texts, db));
  kx::ComPtr<IKXUserServer> users =
      kx::ComPtr<IKXUserServer>::Attach(UserServer::Create(data.users, db));
  // Registering replaces the objects a previous start published and releases them, which is how a
  // restart takes effect.
  RegisterRunningObject(CLSID_KXKernel, kernel.get());
  RegisterRunningObject(CLSID_KXTextServer, texts.get());
  RegisterRunningObject(CLSID_KXUserServer, users.get());
}

kx::Status StartLocked(const std::string& dbPath, const std::string& noProjectReason) {
  // Set before anything can fail, so even a failed start counts as decided.
  g_startDecided = true;
  std::unique_ptr<ProjectDatabase> db;
  // An empty path skips opening and turns noProjectReason into a NotFound status, so the warning
  // below carries that reason.
  kx::Status s = dbPath.empty() ? kx::Status::NotFound(noProjectReason)
                                : ProjectDatabase::Open(dbPath, &db);
  ProjectData data;
  if (s.ok()) s = db->Load(&data);
  if (!s.ok()) {
    // Discards whatever Load may have partly filled, so a failed load publishes empty objects
    // rather than a partial project.
    data = ProjectData();
    db.reset();
    WriteReport(kComponent, ReportKind::kMessage, kWarningLevel, 0,
                kx::Utf8ToUtf16(s.message() +
                                "; kernel, text server and user server start empty"));
  }
  Publish(data, std::shared_ptr<ProjectDatabase>(std::move(db)));
  return s;
}

kx::Status StartActiveLocked() {
  ProjectLocation where;
  kx::Status s = FindActiveProject(kx::reg::Registry(), &where);
  // When the lookup fails, the empty path sends StartLocked into its no-project branch with the
  // lookup's message as the reason.
  return StartLocked(s.ok() ? where.databasePath : "", s.message());
}

}  // namespace

kx::Status StartRuntime(const std::string& dbPath) {
  std::lock_guard<std::mutex> lock(g_startMu);
  return StartLocked(dbPath, "no project database given");
}

kx::Status StartActiveProject() {
  std::lock_guard<std::mutex> lock(g_startMu);
  return StartActiveLocked();
}

void EnsureRuntimeStarted() {
  std::lock_guard<std::mutex> lock(g_startMu);
  if (!g_startDecided) StartActiveLocked();
}

void StopRuntime() {
  {
    std::lock_guard<std::mutex> lock(g_startMu);
    // Marks the start as decided so a later EnsureRuntimeStarted does not republish after an
    // explicit stop; the revokes then run outside the start mutex.
    g_startDecided = true;
  }
  RevokeRunningObject(CLSID_KXKernel);
  RevokeRunningObject(CLSID_KXTextServer);
  RevokeRunningObject(CLSID_KXUserServer);
}

}  // namespace kxrt
