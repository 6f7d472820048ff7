// kxlog files / path: the logbooks the server has indexed with the time
// range of their entries, and the directory of the logbook files, through
// the server's IKXHistoricalLogs as a client sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "batch_input.h"
#include "commands.h"
#include "kx/bstr.h"
#include "kx/env.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "store/store.h"
#include "store/store_files.h"
#include "log_server_client.h"
#include "project_config.h"
#include "project_lookup.h"
#include "remote_client.h"

namespace kxlog {
namespace {

struct LogbookRow {
  std::string name;
  DATE first = 0;  // 0: unknown
  DATE last = 0;
  std::optional<uint64_t> size;  // bytes of the file; none for server stores
  bool current = false;
};

// The running server and its historical interface.
struct HistorySession {
  std::unique_ptr<RunningLogServer> server;
  kx::ComPtr<IKXHistoricalLogs> logs;

  bool Open(std::string* error) {
    server = RunningLogServer::Start(error);
    if (!server) return false;
    const HRESULT hr = server->Query(IID_IKXHistoricalLogs, &logs);
    if (FAILED(hr)) {
      *error = "cannot reach the log server's IKXHistoricalLogs (" + HexResult(hr) + ")";
      return false;
    }
    return true;
  }

  // LogPath as the server uses it.
  bool LogPath(std::string* path, std::string* error) {
    kx::BStr b;
    const HRESULT hr = logs->GetLogFilePath(b.Put());
    if (hr != S_OK) {
      *error = "cannot ask for the logbook directory (" + HexResult(hr) + ")";
      return false;
    }
    *path = b.Utf8();
    return true;
  }
};

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Every indexed logbook in the server's order, with its range.
bool ListLogbooks(HistorySession& session, bool files, std::vector<LogbookRow>* rows,
                  std::string* error) {
  IKXHistoricalLogs* logs = session.logs.get();
  std::string logPath;
  if (files && !session.LogPath(&logPath, error)) return false;
  kx::BStr current;
  HRESULT hr = logs->GetCurrentLogFile(current.Put());
  if (hr != S_OK) {
    *error = "cannot ask for the current logbook (" + HexResult(hr) + ")";
    return false;
  }
  BSTR* names = nullptr;
  LONG count = 0;
  hr = logs->EnumLogFiles(&names, &count);
  if (FAILED(hr)) {
    *error = "cannot list the logbooks (" + HexResult(hr) + ")";
    return false;
  }
  for (LONG i = 0; i < count; ++i) {
    kx::BStr name = kx::BStr::Attach(names[i]);
    LogbookRow row;
    row.name = name.Utf8();
    row.current = name.view() == current.view();
    // S_FALSE with a range is the range the index keeps; S_FALSE with none
    // is a logbook that could not be read: shown without a range.
    if (FAILED(logs->LogFileInfo(name.get(), &row.first, &row.last))) row.first = row.last = 0;
    if (files) {
      row.size = FileSize((std::filesystem::path(logPath) / (row.name + ".KXL")).string());
    }
    rows->push_back(std::move(row));
  }
  CoTaskMemFree(names);
  return true;
}

std::string TimeText(DATE date) {
  std::string text;
  if (date == 0 || !FormatLocalTime(date, &text)) return "-";
  return text;
}

nlohmann::ordered_json TimeJson(DATE date) {
  std::string text;
  if (date == 0 || !FormatLocalTime(date, &text)) return nullptr;
  return text;
}

void Print(const std::vector<LogbookRow>& rows, bool json);

int LocalFiles(bool json) {
  std::string error;
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  const bool files = !config->UsesServerStore();
  config.reset();
  HistorySession session;
  if (!session.Open(&error)) return Fail(error);
  std::vector<LogbookRow> rows;
  if (!ListLogbooks(session, files, &rows, &error)) return Fail(error);
  Print(rows, json);
  return 0;
}

// GET /v1/logbooks: the same list as the daemon's server keeps it. The API
// gives no sizes (the files are on the daemon's host): they show as unknown.
int RemoteFiles(bool json) {
  std::string error;
  auto client = RemoteClient::Open(&error);
  if (!client) return Fail(error);
  nlohmann::json answer;
  if (!client->Get("/v1/logbooks", &answer, &error)) return Fail(error);
  std::vector<LogbookRow> rows;
  try {
    for (const nlohmann::json& b : answer.at("logbooks")) {
      LogbookRow row;
      row.name = b.at("name").get<std::string>();
      row.current = b.at("current").get<bool>();
      for (auto [key, date] : {std::pair{"first", &row.first}, std::pair{"last", &row.last}}) {
        const nlohmann::json& t = b.at(key);
        if (!t.is_null() && !ParseLocalTime(t.get<std::string>(), date)) {
          return Fail("kxlogd answered a logbook time kxlog cannot read: " + t.dump());
        }
      }
      rows.push_back(std::move(row));
    }
  } catch (const nlohmann::json::exception&) {
    return Fail("kxlogd answered GET /v1/logbooks in a form kxlog cannot read");
  }
  Print(rows, json);
  return 0;
}

int Files(bool json) {
  if (UsesDaemon()) return RemoteFiles(json);
  return LocalFiles(json);
}

void Print(const std::vector<LogbookRow>& rows, bool json) {
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const LogbookRow& r : rows) {
      nlohmann::ordered_json size;  // null for a server store
      if (r.size) size = *r.size;
      out.push_back({{"name", r.name},
                     {"current", r.current},
                     {"first", TimeJson(r.first)},
                     {"last", TimeJson(r.last)},
                     {"first_date", r.first},
                     {"last_date", r.last},
                     {"size", size}});
    }
    std::cout << out.dump(2) << "\n";
    return;
  }
  size_t width = 4;
  for (const LogbookRow& r : rows) width = std::max(width, r.name.size());
  const int w = static_cast<int>(width);
  std::printf("  %-*s  %-23s  %-23s  %s\n", w, "NAME", "FIRST", "LAST", "SIZE");
  for (const LogbookRow& r : rows) {
    const std::string size = r.size ? std::to_string(*r.size) : "-";
    std::printf("%c %-*s  %-23s  %-23s  %s\n", r.current ? '*' : ' ', w, r.name.c_str(),
                TimeText(r.first).c_str(), TimeText(r.last).c_str(), size.c_str());
  }
}

int ShowPath() {
  HistorySession session;
  std::string error, path;
  if (!session.Open(&error) || !session.LogPath(&path, &error)) return Fail(error);
  std::cout << path << "\n";
  return 0;
}

// The logbook files of a directory (name.KXL, extension in any case).
std::vector<std::filesystem::path> LogbookFiles(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string ext = e.path().extension().string();
    if (kx::EqualsIgnoreCase(ext, ".KXL")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the logbook files, with SQLite's side files, from one directory to
// another. Nothing moves when any of them exists there already.
bool MoveLogbooks(const std::string& from, const std::string& to,
                  const std::vector<std::filesystem::path>& books, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return *error = "cannot create the directory " + to + ": " + ec.message(), false;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  for (const std::filesystem::path& book : books) {
    const std::filesystem::path dst = std::filesystem::path(to) / book.filename();
    // A side file in the way would be taken for the moved logbook's own.
    std::vector<std::string> names = {dst.string()};
    for (std::string_view side : kxdb::kStoreSideSuffixes) {
      names.push_back(dst.string() + std::string(side));
    }
    for (const std::string& name : names) {
      if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) {
        return *error = name + " exists already; nothing was moved", false;
      }
    }
    moves.emplace_back(book, dst);
  }
  // Each logbook moves with its side files, never over a file, across file
  // systems as a copy put in place whole: the store layer's move.
  for (const auto& [src, dst] : moves) {
    const kx::Status moved =
        kxdb::MoveStoreFiles(kx::Utf8ToUtf16(src.string()), kx::Utf8ToUtf16(dst.string()));
    if (!moved.ok()) {
      const std::vector<kx::ErrorRecord>& records = moved.records();
      const std::string why = records.empty() ? "failed" : records.back().description;
      return *error = "cannot move " + src.string() + " to " + to + " (" + why +
                      "); the files moved so far are in " + to + ", the others in " + from,
             false;
    }
  }
  return true;
}

int SetPath(const std::string& given, bool move, bool leave) {
  if (given.empty()) return Fail("the new logbook directory is empty");
  // The server creates the directory and stores the path as given: a
  // directory macro would be created literally here, and a relative path
  // would mean another directory to the next process that reads it.
  if (given.front() == '<') {
    return Fail("directory macros such as " + given.substr(0, given.find('>') + 1) +
                " are expanded only when the server reads its settings: use 'kxlog config set "
                "log_server LogPath " + given + "'");
  }
  std::error_code ec;
  std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec) return Fail("cannot make " + given + " absolute: " + ec.message());
  if (path.size() > 1 && path.back() == '/') path.pop_back();

  if (move && leave) return UsageError("--move and --leave exclude each other");

  // Files moved under a running daemon would be written on where they were.
  kxrt::ProjectLocation project;
  if (move && kxrt::FindActiveProject(kx::reg::Registry(), &project).ok() &&
      DaemonAnswers(kxrt::DaemonSocketPath(project))) {
    return Fail("a kxlogd serves this project: stop it before its logbooks are moved");
  }
  HistorySession session;
  std::string error, before;
  if (!session.Open(&error) || !session.LogPath(&before, &error)) return Fail(error);
  // Logbooks left in the old directory are found by no later query: the
  // user says whether they go along.
  std::vector<std::filesystem::path> books;
  if (path != before) books = LogbookFiles(before);
  if (!books.empty() && !move && !leave) {
    return Fail(std::to_string(books.size()) + " logbook(s) in " + before +
                " would be left behind, and no query would find them: --move takes them along, "
                "--leave leaves them there");
  }
  if (move && !books.empty() && !MoveLogbooks(before, path, books, &error)) return Fail(error);
  kx::BStr b(path);
  const HRESULT hr = session.logs->SetLogFilePath(b.get());
  if (hr == S_FALSE) {
    return Fail("cannot create the directory " + path + "; the logbooks stay in " + before);
  }
  if (hr != S_OK) return Fail("the log server answered " + HexResult(hr));

  // The server stores the path in the project's settings, which is what
  // makes it hold for later runs; it says nothing when it cannot.
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  std::string stored;
  if (config->Read("log_server", "LogPath", &stored) != S_OK || stored != path) {
    return Fail("the server took " + path + " for its run but did not store it in the settings "
                "of " + config->identifier());
  }
  if (move && !books.empty()) {
    std::cout << "moved " << books.size() << " logbook(s) from " << before << "\n";
  } else if (!books.empty()) {
    std::cout << "left " << books.size() << " logbook(s) in " << before << "\n";
  }
  std::cout << "logbooks now in " << path << " (stored in the settings of "
            << config->identifier() << ")\n";
  return 0;
}

}  // namespace

void AddFileCommands(CLI::App& app, Runner* runner) {
  auto json = std::make_shared<bool>(false);
  CLI::App* files = app.add_subcommand(
      "files", "the logbooks the server has indexed: time range of their entries, size; "
               "* marks the current one");
  files->add_flag("--json", *json, "print JSON instead of a table");
  files->callback([runner, json] {
    *runner = [json] { return Files(*json); };
  });

  auto newPath = std::make_shared<std::string>();
  CLI::App* path = app.add_subcommand(
      "path", "the directory of the logbook files (LogPath); with NEWPATH move it there "
              "for this and later runs");
  CLI::Option* given =
      path->add_option("NEWPATH", *newPath, "the new directory, created if missing");
  auto move = std::make_shared<bool>(false), leave = std::make_shared<bool>(false);
  path->add_flag("--move", *move, "take the logbook files along (each moved whole)");
  path->add_flag("--leave", *leave, "leave the logbook files where they are (no query finds them then)");
  path->callback([runner, newPath, given, move, leave] {
    if (given->count() > 0) {
      *runner = [newPath, move, leave] { return SetPath(*newPath, *move, *leave); };
    } else {
      *runner = ShowPath;
    }
  });
}

}  // namespace kxlog
