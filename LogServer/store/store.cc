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
  TextStatement(Connection* conn, std::u16string sql) : conn_(conn), sql_(std::move(sql)) {}
  HRESULT Execute(std::span<const Value> params) override { return conn_->Execute(sql_, params); }
  HRESULT Query(std::span<const Value> params, std::vector<Row>* rows) override {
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

HRESULT Connection::TableExists(std::u16string_view table, bool* exists) {
  std::vector<Row> rows;
  const Value name = std::u16string(table);
  HRESULT hr = Query(dialect().TableExistsQuery(), std::span<const Value>(&name, 1), &rows);
  *exists = SUCCEEDED(hr) && !rows.empty();
  return hr;
}

HRESULT Connection::Prepare(std::u16string_view sql, std::unique_ptr<Statement>* out) {
  *out = std::make_unique<TextStatement>(this, std::u16string(sql));
  return S_OK;
}

HRESULT OpenStore(const StoreParams& params, bool create, std::unique_ptr<Connection>* out) {
  std::u16string_view name = params.databaseName;
  if (name.substr(0, kServerStorePrefix.size()) == kServerStorePrefix) {
    return OpenPostgresStore(params, name.substr(kServerStorePrefix.size()), out);
  }
  return OpenSqliteStore(params, create, out);
}

HRESULT RequireTable(Connection& db, std::u16string_view table) {
  bool exists = false;
  const HRESULT hr = db.TableExists(table, &exists);
  if (FAILED(hr)) return hr;
  return exists ? S_OK : kNoSuchTable;
}

HRESULT DatabaseExists(const StoreParams& server, const std::u16string& database) {
  std::unique_ptr<Connection> conn;
  HRESULT hr = OpenPostgresStore(server, u"postgres", &conn);
  if (FAILED(hr)) return hr;
  std::vector<Row> rows;
  Value name = database;
  hr = conn->Query(u"SELECT 1 FROM pg_database WHERE datname = ?",
                   std::span<const Value>(&name, 1), &rows);
  if (FAILED(hr)) return hr;
  return rows.empty() ? S_FALSE : S_OK;
}

void SetNoticeSink(NoticeSink sink) { g_noticeSink.store(sink); }

void Notice(const std::string& notice) {
  if (NoticeSink sink = g_noticeSink.load()) sink(notice);
}

}  // namespace kxdb
