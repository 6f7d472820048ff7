/*
 * Turns a transport-free request into a response for the log service's HTTP API. Handle splits the
 * target into path and query, serves paths outside /v1 through Static without a token, and
 * resolves every /v1 request to a grant, from the local socket or from TokenCheck. It then routes
 * by path and method, checks the grant's role, parses the input and calls one LogService method.
 * Entry rows are written to JSON by hand with AppendEntry, or to CSV with CsvOf, while other
 * results are built as nlohmann objects. Every failure leaves through ErrorResponse in one
 * {"error": ...} shape. OpenStream repeats the token and query checks for a live tail and hands
 * back a StreamRequest, and EntryEvent frames one entry as a Server-Sent Event.
 */
#include "api.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "live_tail.h"
#include "output_format.h"

namespace kxlogd {
namespace {

using nlohmann::json;

// Entries a POST may carry: a body of max_body holds fewer anyway.
constexpr size_t kMaxBatch = 100000;

// Compact output (indent -1) with ensure_ascii off, so non-ASCII text stays UTF-8; invalid UTF-8
// is replaced with U+FFFD instead of throwing.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Eight uppercase hex digits after 0x; for example, 5 gives "0x00000005". Ten characters plus the
// NUL fit in the 16-byte buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A JSON string as Dump writes it. ASCII is escaped here; text with other
// bytes goes through the library, which also replaces invalid UTF-8.
void AppendString(std::string* out, std::string_view s) {
  // Any byte of 0x80 or above sends the whole string through the library. The loop below therefore
  // only ever sees ASCII, and it uses the same escapes the library writes, so both paths give the
  // same text.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    *out += Dump(json(s));
    return;
  }
  *out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          *out += esc;
        } else {
          *out += c;
        }
    }
  }
  *out += '"';
}

// An entry's JSON, written directly: a page holds up to 10,000 entries, and
// building a JSON object of each first costs more than the page's query.
// Members in name order, as Dump writes an object.
void AppendEntry(std::string* out, const EntryRow& r) {
  // The text and number helpers end each member with a comma. Only the last member, utc, is
  // written without one, so the object closes cleanly.
  auto member = [&](const char* name) {
    *out += '"';
    *out += name;
    *out += "\":";
  };
  auto text = [&](const char* name, std::string_view v) {
    member(name);
    AppendString(out, v);
    *out += ',';
  };
  auto number = [&](const char* name, long long v) {
    member(name);
    *out += std::to_string(v);
    *out += ',';
  };
  *out += '{';
  // Members follow name order, byte for byte as the library writes an object with sorted keys. The
  // exact-text test relies on this order.
  number("category", r.category);
  text("categoryName", r.categoryName);
  // The cursor encodes the entry's key. The same text is the SSE id and the page's "next" value,
  // so any of them can be handed back to resume.
  text("cursor", EncodeCursor(r.key));
  number("event", r.event);
  text("eventName", r.eventName);
  member("hasNotes");
  *out += r.hasNotes ? "true," : "false,";
  number("id", r.key.id);
  text("logbook", r.key.logbook);
  text("machine", r.machine);
  text("param1", r.param1);
  number("param2", r.param2);
  // An empty reference is written as null, not as "".
  if (r.reference.empty()) {
    member("reference");
    *out += "null,";
  } else {
    text("reference", r.reference);
  }
  text("text", r.text);
  // "time" and "utc" are both derived from the key's time, in local time and in UTC.
  text("time", LocalIsoOf(r.key.time));
  text("user", r.user);
  member("utc");
  AppendString(out, UtcIsoOf(r.key.time));
  *out += '}';
}

// Header order for CSV. The fields array in CsvOf must list values in this same order; its
// static_assert checks only the count of 15.
const std::vector<std::string> kCsvColumns = {"cursor", "logbook", "id", "category", "categoryName",
                                              "event", "eventName", "user", "machine", "time",
                                              "utc", "text", "param1", "param2", "hasNotes"};

std::string CsvOf(const std::vector<EntryRow>& rows) {
  std::string out;
  // The header names need no quoting, so they are joined with plain commas; records end in CRLF.
  for (size_t i = 0; i < kCsvColumns.size(); ++i) out += (i ? "," : "") + kCsvColumns[i];
  out += "\r\n";
  for (const EntryRow& r : rows) {
    // In the order of kCsvColumns.
    const std::string fields[] = {EncodeCursor(r.key), r.key.logbook, std::to_string(r.key.id),
                                  std::to_string(r.category), r.categoryName, std::to_string(r.event),
                                  r.eventName, r.user, r.machine, LocalIsoOf(r.key.time),
                                  UtcIsoOf(r.key.time), r.text, r.param1, std::to_string(r.param2),
                                  r.hasNotes ? "true" : "false"};
    // Keep this count in step with kCsvColumns when adding a column.
    static_assert(std::size(fields) == 15);
    for (size_t i = 0; i < kCsvColumns.size(); ++i) {
      std::string text = fields[i];
      // RFC 4180: quote a field with a comma, quote or line break.
      if (text.find_first_of(",\"\r\n") != std::string::npos) {
        std::string q = "\"";
        for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        text = q + "\"";
      }
      out += (i ? "," : "") + text;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

// The browser sends the id line back as Last-Event-ID on reconnect, and OpenStream decodes it as a
// cursor. The blank line at the end closes the event.
std::string EntryEvent(const EntryRow& row) {
  // JSON escapes line breaks, so the data is one line.
  std::string event = "id: " + EncodeCursor(row.key) + "\nevent: entry\ndata: ";
  AppendEntry(&event, row);
  return event + "\n\n";
}

namespace {

ApiResponse Json(int status, const json& j) { return {status, "application/json", Dump(j), {}}; }

// Input errors are always 400 and carry the offending field's name.
ApiResponse BadInput(const InputError& e) { return ErrorResponse(Outcome::Error(400, e.message, e.field)); }

}  // namespace

namespace {

// "field" and "hresult" are always present and are null when unknown, so every error object has
// the same members.
json ErrorObject(const Outcome& o) {
  json e = {{"status", o.status}, {"message", o.message}};
  e["field"] = o.field.empty() ? json(nullptr) : json(o.field);
  e["hresult"] = o.hresult ? json(Hex(*o.hresult)) : json(nullptr);
  return e;
}

}  // namespace

ApiResponse ErrorResponse(const Outcome& o) { return Json(o.status, {{"error", ErrorObject(o)}}); }

namespace {

// With no Authorization header the challenge is plain. With one that failed, it adds
// error="invalid_token", which tells the client to get another token.
ApiResponse Unauthorized(const ApiRequest& req) {
  ApiResponse r = ErrorResponse(Outcome::Error(
      401, req.authorization.empty() ? "a bearer token is required" : "the token is not valid"));
  r.headers.push_back({"WWW-Authenticate", req.authorization.empty()
                                               ? "Bearer realm=\"kxlogd\""
                                               : "Bearer realm=\"kxlogd\", error=\"invalid_token\""});
  return r;
}

// 403 naming the role the request needs and the one the token has.
ApiResponse Forbidden(Role needed, Role has) {
  // Builds on ErrorObject and adds "needs", so a client can read the required role without parsing
  // the message.
  json e = ErrorObject(Outcome::Error(403, std::string("this needs a token of role ") +
                                               RoleName(needed) + " (this token's role is " +
                                               RoleName(has) + ")"));
  e["needs"] = RoleName(needed);
  return Json(403, {{"error", e}});
}

// The caller names the methods the path accepts, and they become the Allow header.
ApiResponse NotAllowed(const char* allow) {
  ApiResponse r = ErrorResponse(Outcome::Error(405, "method not allowed"));
  r.headers.push_back({"Allow", allow});
  return r;
}

}  // namespace

// Each secret is hashed once, and only its digest is stored. Duplicate secrets are both kept, and
// Check resolves them by role.
TokenCheck::TokenCheck(const std::vector<TokenSetting>& tokens) {
  for (const TokenSetting& t : tokens) tokens_.push_back({Hash(t.secret), {t.role, t.user, t.machine}});
}

// libsodium's generic hash without a key, 32 bytes long, so every comparison covers the same
// length whatever the token's length.
TokenCheck::Digest TokenCheck::Hash(std::string_view token) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return d;
}

TokenCheck::Grant TokenCheck::Check(std::string_view authorization) const {
  // The scheme's letter case does not matter (RFC 9110); blanks after it do not either.
  constexpr std::string_view kBearer = "bearer";
  // The header must be longer than "bearer" plus one blank. "Bearer " (7 bytes) fails, and
  // "Bearerr…" fails on the blank test. Only the header's letters are lowered for the comparison.
  if (authorization.size() <= kBearer.size() + 1 ||
      !std::equal(kBearer.begin(), kBearer.end(), authorization.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }) ||
      (authorization[kBearer.size()] != ' ' && authorization[kBearer.size()] != '\t')) {
    return {};
  }
  // Leading blanks go but trailing ones stay; for example, "BEARER  \tabc" yields the token "abc".
  std::string_view token = authorization.substr(kBearer.size());
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  Digest given = Hash(token);
  // Every token is compared, so the time taken tells nothing of which matched.
  Grant grant;
  // There is no early break. When several digests match, the highest role wins, along with its
  // user and machine.
  for (const Known& k : tokens_) {
    if (sodium_memcmp(k.digest.data(), given.data(), given.size()) == 0 &&
        (!grant.role || k.grant.role > grant.role)) {
      grant = k.grant;
    }
  }
  // Wipes the given token's digest before returning.
  sodium_memzero(given.data(), given.size());
  return grant;
}

// The viewer's files hold no data, so they need no token: a browser cannot
// send one before the page has asked for it.
ApiResponse Api::Static(const ApiRequest& req, const std::string& path) const {
  if (req.method != "GET") return NotAllowed("GET, HEAD");
  // Without a file set, every non-API path is a 404.
  const StaticFile* f = files_ != nullptr ? files_->Find(path) : nullptr;
  if (f == nullptr) return ErrorResponse(Outcome::Error(404, "no such resource"));
  ApiResponse r{200, f->contentType, f->body, {}};
  // Only our own scripts and the API itself: an entry's text that slipped into
  // the page as markup could not load or send anything elsewhere.
  r.headers = {{"Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

ApiResponse Api::Handle(const ApiRequest& req) const {
  // Without a '?', find gives npos, and substr(0, npos) keeps the whole target as the path.
  const size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  // "/v1" itself is routed here and ends in the final 404; "/v1x" goes to the static files.
  if (path.compare(0, 4, "/v1/") != 0 && path != "/v1") return Static(req, path);
  // Requests on the local socket get admin under the local user, with no machine limit.
  const TokenCheck::Grant grant = req.localUser.empty()
                                      ? tokens_.Check(req.authorization)
                                      : TokenCheck::Grant{Role::kAdmin, req.localUser, ""};
  if (!grant.role) return Unauthorized(req);
  const Role role = *grant.role;
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
  const bool get = req.method == "GET", post = req.method == "POST", put = req.method == "PUT",
             del = req.method == "DELETE";
  // Roles are ordered, so a role below the one needed lacks it.
  auto lacks = [&](Role needed) { return role < needed; };
  auto forbidden = [&](Role needed) { return Forbidden(needed, role); };
  Params params;
  InputError bad;
  // The query is parsed for every route, so a malformed one gives 400 even on paths that take no
  // parameters.
  if (!ParseQueryString(query, &params, &bad)) return BadInput(bad);

  if (path == "/v1/entries") {
    if (post) {
      if (lacks(Role::kWrite)) return forbidden(Role::kWrite);
      std::vector<EntryInput> entries;
      if (!ParseEntriesBody(req.body, kMaxBatch, &entries, &bad)) return BadInput(bad);
      // A token limited to one machine names that one; others name the
      // machine the entry gives, else the client's address.
      for (size_t i = 0; i < entries.size() && !grant.machine.empty(); ++i) {
        if (!entries[i].machine.empty() && entries[i].machine != grant.machine) {
          return ErrorResponse(Outcome::Error(
              403, "this token may only name the machine " + grant.machine,
              (entries.size() > 1 ? "[" + std::to_string(i) + "]." : std::string()) + "machine"));
        }
      }
      size_t stored = 0;
      const Outcome o =
          service_->Log(entries, grant.user, grant.machine.empty() ? req.peer : grant.machine, &stored);
      // Runs before the outcome is checked, so the live tail is woken even when Log reports an
      // error.
      if (tail_ != nullptr) tail_->Poke();
      if (!o.ok()) return ErrorResponse(o);
      // "dropped" counts the entries in the batch that Log did not store.
      return Json(201, {{"stored", stored}, {"dropped", entries.size() - stored}});
    }
    if (!get) return NotAllowed("GET, HEAD, POST");
    EntryQuery eq;
    if (!ParseEntryQuery(params, &eq, &bad)) return BadInput(bad);
    std::vector<EntryRow> rows;
    bool more = false;
    const Outcome o = service_->Page(eq, &rows, &more);
    if (!o.ok()) return ErrorResponse(o);
    // Any Accept that mentions text/csv gets CSV. The CSV has no next cursor, so it holds only
    // this page.
    if (req.accept.find("text/csv") != std::string::npos) return {200, "text/csv; charset=utf-8", CsvOf(rows), {}};
    ApiResponse page{200, "application/json", "{\"entries\":[", {}};
    // A rough guess of 512 bytes per entry, so the buffer seldom has to grow.
    page.body.reserve(rows.size() * 512 + 64);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) page.body += ',';
      AppendEntry(&page.body, rows[i]);
    }
    page.body += "],\"next\":";
    // "next" is set only when more entries exist; it is the last row's cursor, for the client to
    // pass back.
    if (more && !rows.empty()) {
      AppendString(&page.body, EncodeCursor(rows.back().key));
    } else {
      page.body += "null";
    }
    page.body += '}';
    return page;
  }
  if (path == "/v1/entries/histogram") {
    if (!get) return NotAllowed("GET, HEAD");
    bool byDay = false;
    Params rest;
    // "bucket" is taken out before ParseEntryQuery, which would not know it. The last value wins,
    // and the default is hour.
    for (auto& [k, v] : params) {
      if (k != "bucket") {
        rest.emplace_back(std::move(k), std::move(v));
      } else if (v == "day" || v == "hour") {
        byDay = v == "day";
      } else {
        return BadInput({"bucket", "hour or day"});
      }
    }
    EntryQuery eq;
    if (!ParseEntryQuery(rest, &eq, &bad)) return BadInput(bad);
    // A histogram covers the whole match, so a cursor is rejected.
    if (eq.after) return BadInput({"cursor", "not for a histogram"});
    std::vector<std::pair<DATE, size_t>> buckets;
    size_t total = 0;
    const Outcome o = service_->Histogram(eq, byDay, &buckets, &total);
    if (!o.ok()) return ErrorResponse(o);
    json list = json::array();
    for (const auto& [start, n] : buckets) list.push_back({{"start", LocalIsoOf(start)}, {"count", n}});
    return Json(200, {{"bucket", byDay ? "day" : "hour"}, {"buckets", std::move(list)}, {"total", total}});
  }
  // Streams are opened through OpenStream, and this plain handler refuses them with 406.
  if (path == "/v1/entries/stream") return ErrorResponse(Outcome::Error(406, "a stream is read as text/event-stream"));
  constexpr std::string_view kEntryPrefix = "/v1/entries/";
  if (path.compare(0, kEntryPrefix.size(), kEntryPrefix) == 0) {
    // {cursor}[/notes[/{id}[/history]]]
    std::vector<std::string_view> parts;
    // For example, "abc/notes/7/history" splits into {"abc","notes","7","history"}. A trailing
    // slash adds an empty part, which fails the checks below.
    for (std::string_view rest = std::string_view(path).substr(kEntryPrefix.size());;) {
      const size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    Cursor c;
    // A cursor that does not decode names no entry, so the answer is 404, not 400.
    if (!DecodeCursor(parts[0], &c)) return ErrorResponse(Outcome::Error(404, "no such entry"));
    if (parts.size() == 1) {
      if (!get) return NotAllowed("GET, HEAD");
      EntryRow row;
      const Outcome o = service_->Entry(c, &row);
      if (!o.ok()) return ErrorResponse(o);
      ApiResponse one{200, "application/json", "", {}};
      AppendEntry(&one.body, row);
      return one;
    }
    // The allowed shapes are cursor/notes, cursor/notes/{id} and cursor/notes/{id}/history.
    if (parts[1] != "notes" || parts.size() > 4 || (parts.size() == 4 && parts[3] != "history")) {
      return ErrorResponse(Outcome::Error(404, "no such resource"));
    }
    if (parts.size() == 2) {
      if (post) {
        if (lacks(Role::kAnnotate)) return forbidden(Role::kAnnotate);
        std::string text, reason;
        // The flag is false here and true for a PUT; the parsed reason is not passed on for a new
        // note.
        if (!ParseNoteBody(req.body, false, &text, &reason, &bad)) return BadInput(bad);
        LONG id = 0;
        const Outcome o = service_->AddNote(c, grant.user, text, &id);
        if (!o.ok()) return ErrorResponse(o);
        return Json(201, {{"id", id}});
      }
      if (!get) return NotAllowed("GET, HEAD, POST");
      std::vector<NoteInfo> notes;
      const Outcome o = service_->Notes(c, &notes);
      if (!o.ok()) return ErrorResponse(o);
      json list = json::array();
      for (const NoteInfo& n : notes) {
        list.push_back({{"id", n.id}, {"user", n.user}, {"time", LocalIsoOf(n.time)}, {"text", n.text}});
      }
      return Json(200, {{"notes", std::move(list)}});
    }
    uint64_t id = 0;
    // Note ids run from 1 to 0x7FFFFFFF, so they fit in LONG. Zero, larger values and non-numbers
    // are 404.
    if (!ParseUnsigned(parts[2], 0x7FFFFFFF, &id) || id == 0) return ErrorResponse(Outcome::Error(404, "no such note"));
    const LONG noteId = static_cast<LONG>(id);
    if (parts.size() == 4) {
      if (!get) return NotAllowed("GET, HEAD");
      std::vector<NoteVersion> versions;
      const Outcome o = service_->NoteHistory(c, noteId, &versions);
      if (!o.ok()) return ErrorResponse(o);
      // Kinds 0 to 2 get names; any other value is reported as "unknown".
      static const char* const kKinds[] = {"added", "changed", "removed"};
      json list = json::array();
      for (const NoteVersion& v : versions) {
        list.push_back({{"version", v.version},
                        {"kind", v.kind >= 0 && v.kind <= 2 ? kKinds[v.kind] : "unknown"},
                        {"user", v.user},
                        {"time", LocalIsoOf(v.time)},
                        {"reason", v.reason},
                        {"old", v.oldText},
                        {"new", v.newText}});
      }
      return Json(200, {{"versions", std::move(list)}});
    }
    // A single note takes only PUT and DELETE; its text is read through the list of notes.
    if (!put && !del) return NotAllowed("PUT, DELETE");
    if (lacks(Role::kAnnotate)) return forbidden(Role::kAnnotate);
    Outcome o;
    if (put) {
      std::string text, reason;
      if (!ParseNoteBody(req.body, true, &text, &reason, &bad)) return BadInput(bad);
      o = service_->ChangeNote(c, noteId, grant.user, text, reason);
    } else {
      std::string reason;
      // DELETE takes its reason from the query. Any other parameter is a 400, and a repeated
      // reason keeps the last value.
      for (const auto& [k, v] : params) {
        if (k != "reason") return BadInput({k, "unknown parameter"});
        reason = v;
      }
      o = service_->RemoveNote(c, noteId, grant.user, reason);
    }
    if (!o.ok()) return ErrorResponse(o);
    return Json(200, {{"id", noteId}});
  }
  if (path == "/v1/logbooks") {
    if (post) {
      if (lacks(Role::kAdmin)) return forbidden(Role::kAdmin);
      std::string name;
      bool continueExisting = false;
      if (!ParseLogbookBody(req.body, &name, &continueExisting, &bad)) return BadInput(bad);
      bool continued = false;
      const Outcome o = service_->NewLogbook(name, continueExisting, &continued);
      if (!o.ok()) return ErrorResponse(o);
      // Continuing an existing logbook answers 200 with "continued"; a new one answers 201.
      if (continued) return Json(200, {{"name", name}, {"continued", true}});
      return Json(201, {{"name", name}});
    }
    if (!get) return NotAllowed("GET, HEAD, POST");
    std::vector<LogbookInfo> books;
    const Outcome o = service_->Logbooks(&books);
    if (!o.ok()) return ErrorResponse(o);
    json list = json::array();
    for (const LogbookInfo& b : books) {
      list.push_back({{"name", b.name},
                      {"current", b.current},
                      {"first", b.first != 0 ? json(LocalIsoOf(b.first)) : json(nullptr)},
                      {"last", b.last != 0 ? json(LocalIsoOf(b.last)) : json(nullptr)}});
    }
    return Json(200, {{"logbooks", std::move(list)}});
  }
  constexpr std::string_view kCataloguePrefix = "/v1/catalogue/";
  if (path.compare(0, kCataloguePrefix.size(), kCataloguePrefix) == 0) {
    // {category}[/events/{event}]
    const std::string_view rest = std::string_view(path).substr(kCataloguePrefix.size());
    const size_t slash = rest.find('/');
    std::string category, event;
    // A segment that fails to decode names no category, so the answer is 404.
    if (!DecodePathSegment(rest.substr(0, slash), &category)) return ErrorResponse(Outcome::Error(404, "no such category"));
    if (slash != std::string_view::npos) {
      constexpr std::string_view kEvents = "events/";
      const std::string_view tail = rest.substr(slash + 1);
      // Only "events/{event}" may follow, as one segment; a decoded event containing '/' is
      // refused.
      if (tail.compare(0, kEvents.size(), kEvents) != 0 || !DecodePathSegment(tail.substr(kEvents.size()), &event) ||
          event.find('/') != std::string::npos) {
        return ErrorResponse(Outcome::Error(404, "no such resource"));
      }
    }
    // With no events segment, the event stays empty and is reported as null.
    if (!put) return NotAllowed("PUT");
    if (lacks(Role::kAdmin)) return forbidden(Role::kAdmin);
    bool enabled = false;
    if (!ParseSwitchBody(req.body, &enabled, &bad)) return BadInput(bad);
    const Outcome o = service_->Switch(category, event, enabled);
    if (!o.ok()) return ErrorResponse(o);
    return Json(200, {{"category", category}, {"event", event.empty() ? json(nullptr) : json(event)}, {"enabled", enabled}});
  }
  if (path == "/v1/seal/head") {
    if (!get) return NotAllowed("GET, HEAD");
    std::string head;
    const Outcome o = service_->SealHead(&head);
    if (!o.ok()) return ErrorResponse(o);
    // The head text from the service is sent as the body unchanged.
    return ApiResponse{200, "application/json", head, {}};
  }
  // This exact path does not match the "/v1/catalogue/" prefix above, so it reaches this branch.
  if (path == "/v1/catalogue") {
    if (!get) return NotAllowed("GET, HEAD");
    std::vector<CatalogueCategory> cats;
    const Outcome o = service_->Catalogue(&cats);
    if (!o.ok()) return ErrorResponse(o);
    json list = json::array();
    for (const CatalogueCategory& c : cats) {
      json events = json::array();
      for (const CatalogueEvent& e : c.events) {
        events.push_back({{"id", e.id}, {"name", e.name}, {"enabled", e.enabled}});
      }
      list.push_back({{"id", c.id}, {"name", c.name}, {"enabled", c.enabled}, {"events", std::move(events)}});
    }
    return Json(200, {{"categories", std::move(list)}});
  }
  return ErrorResponse(Outcome::Error(404, "no such resource"));
}

bool Api::OpenStream(const ApiRequest& req, StreamRequest* out, ApiResponse* refusal) const {
  // Any valid token may stream, whatever its role; the grant's user and machine are not used.
  if (req.localUser.empty() && !tokens_.Check(req.authorization).role) {
    *refusal = Unauthorized(req);
    return false;
  }
  const size_t q = req.target.find('?');
  Params params;
  InputError bad;
  // Without a '?', the parameters stay empty and the stream takes every entry.
  if (q != std::string::npos && !ParseQueryString(std::string_view(req.target).substr(q + 1), &params, &bad)) {
    *refusal = BadInput(bad);
    return false;
  }
  for (const auto& [k, v] : params) {
    // A stream has no page size, so limit is refused rather than ignored.
    if (k == "limit") {
      *refusal = BadInput({k, "not for a stream"});
      return false;
    }
  }
  StreamRequest r;
  if (!ParseEntryQuery(params, &r.query, &bad)) {
    *refusal = BadInput(bad);
    return false;
  }
  // The resume point starts as the query's cursor, if the request gave one.
  r.after = r.query.after;
  if (!req.lastEventId.empty()) {
    Cursor c;
    if (!DecodeCursor(req.lastEventId, &c)) {
      *refusal = BadInput({"Last-Event-ID", "not a cursor of this server"});
      return false;
    }
    r.after = c;  // the browser's resumption wins over the first request's cursor
  }
  // The service turns the query into the filter the live tail applies to new entries; if it
  // cannot, its outcome is sent instead.
  if (Outcome o = service_->Filter(r.query, &r.filter); !o.ok()) {
    *refusal = ErrorResponse(o);
    return false;
  }
  // Keeps the query's cursor equal to the resume point, so catch-up pages start where the stream
  // resumes.
  r.query.after = r.after;
  *out = std::move(r);
  return true;
}

}  // namespace kxlogd
