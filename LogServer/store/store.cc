/*
 * OpenStore sends a name that starts with the server prefix to the server engine and any other
 * name to an embedded file. Connection's default Prepare wraps SQL text in a statement that sends
 * it back through the connection on each call. Table checks run the dialect's existence query with
 * the name as its one parameter. A process-wide notice sink is stored and read atomically.
 */
#include "store/store.h"

#include "kx/utf.h"

#include <atomic>
#include <utility>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"
#include "store/store_errors.h"

namespace kxdb {
namespace {

// Runs the statement through Connection::Execute each time, for connections
// that have no prepared form of their own.
class TextStatement final : public Statement {
 public:
  // The connection is held by pointer, not owned, so the statement must not outlive it.
  TextStatement(Connection* conn, std::u16string sql) : conn_(conn), sql_(std::move(sql)) {}
  kx::Status Execute(std::span<const Value> params) override {
    return conn_->Execute(sql_, params);
  }
  kx::Status Query(std::span<const Value> params, std::vector<Row>* rows) override {
    return conn_->Query(sql_, params, rows);
  }

 private:
  Connection* conn_;
  std::u16string sql_;
};

std::atomic<NoticeSink> g_noticeSink{nullptr};

}  // namespace

std::string BytesOf(const Value& v) {
  if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (const auto* t = std::get_if<std::u16string>(&v)) return kx::Utf16ToUtf8(*t);
  return {};
}

kx::Status Connection::TableExists(std::u16string_view table, bool* exists) {
  std::vector<Row> rows;
  const Value name = std::u16string(table);
  // On a failed query *exists is false and that query's status is returned.
  kx::Status st = Query(dialect().TableExistsQuery(), std::span<const Value>(&name, 1), &rows);
  *exists = st.ok() && !rows.empty();
  return st;
}

kx::Status Connection::Prepare(std::u16string_view sql, std::unique_ptr<Statement>* out) {
  *out = std::make_unique<TextStatement>(this, std::u16string(sql));
  return kx::Status::OK();
}

kx::Status OpenStore(const StoreParams& params, bool create, std::unique_ptr<Connection>* out) {
  std::u16string_view name = params.databaseName;
  // The prefix is cut off before the server engine gets the name, and create is not passed to it.
  if (name.substr(0, kServerStorePrefix.size()) == kServerStorePrefix) {
    return OpenPostgresStore(params, name.substr(kServerStorePrefix.size()), out);
  }
  return OpenSqliteStore(params, create, out);
}

kx::Status RequireTable(Connection& db, std::u16string_view table) {
  bool exists = false;
  kx::Status st = db.TableExists(table, &exists);
  // Only a successful query that finds no row becomes NoSuchTable.
  if (!st.ok() || exists) return st;
  return kx::Status::NoSuchTable("no such table: " + kx::Utf16ToUtf8(table));
}

kx::Status DatabaseExists(const StoreParams& server, const std::u16string& database, bool* exists) {
  *exists = false;
  std::unique_ptr<Connection> conn;
  kx::Status st = OpenPostgresStore(server, u"postgres", &conn);
  if (!st.ok()) return st;
  std::vector<Row> rows;
  Value name = database;
  st = conn->Query(u"SELECT 1 FROM pg_database WHERE datname = ?", std::span<const Value>(&name, 1),
                   &rows);
  *exists = st.ok() && !rows.empty();
  return st;
}

void SetNoticeSink(NoticeSink sink) { g_noticeSink.store(sink); }

void Notice(const std::string& notice) {
  // Loaded once, so the null check and the call use the same sink; with no sink the notice is
  // dropped.
  if (NoticeSink sink = g_noticeSink.load()) sink(notice);
}

}  // namespace kxdb
