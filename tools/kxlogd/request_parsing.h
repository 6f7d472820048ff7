// What kxlogd reads from outside: its settings file, query strings, JSON
// bodies, times and cursors. No I/O and no server here, so the parsers can be
// fuzzed and tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/types.h"

namespace kxlogd {

// What a token may do; each role may do what the ones before it may.
enum class Role {
  kRead,      // entries, notes, the catalogue, logbooks, the seal head
  kAnnotate,  // and notes: add, change, remove
  kWrite,     // and entries
  kAdmin,     // and the catalogue's switches, new logbooks
};
// "read", "annotate", "write", "admin".
const char* RoleName(Role role);

// An access token, its role, the user it acts as (the writer of its
// entries, the author of its notes) and the machine it may name (empty:
// any; its entries name the machine a request gives, else the client's
// address).
struct TokenSetting {
  std::string secret, user;
  Role role = Role::kRead;
  std::string machine;
  bool operator==(const TokenSetting&) const = default;
};
inline constexpr char kDefaultTokenUser[] = "kxlogd";

struct Settings {
  std::string bind = "127.0.0.1";
  uint16_t port = 8470;  // 0: any free port
  std::string project;   // empty: the active one
  std::vector<TokenSetting> tokens;
  size_t maxBody = 1 << 20;
  size_t maxHeader = 8 << 10;
  std::vector<std::string> corsOrigins;  // empty: no CORS headers
  std::string www;                       // the viewer's files; empty: the installed ones
  size_t maxStreams = 256;               // open live tails at once
  // The owner-only socket beside the project through which kxlog reaches
  // this daemon instead of hosting a server of its own.
  bool localSocket = true;
  // HTTPS: the certificate chain and its private key (PEM files); both or
  // neither. Without them plain HTTP is served on a loopback address only,
  // unless plainHttp says it may be served elsewhere too.
  std::string tlsCert, tlsKey;
  bool plainHttp = false;
};

// "key = value" lines; "#" starts a comment line. False with *error naming
// the line for an unknown key or a bad value.
bool ParseSettings(std::string_view text, Settings* out, std::string* error);

// What a request got wrong: the field (parameter or JSON member) and why.
struct InputError {
  std::string field, message;
};

// "a=1&b=x%20y" into pairs in order ("+" is a blank). False for a bad escape.
using Params = std::vector<std::pair<std::string, std::string>>;
bool ParseQueryString(std::string_view query, Params* out, InputError* error);
// Decimal digits only, at most `max`.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out);
// One segment of a path, "%20" escapes decoded ("+" stays); false for a bad
// escape, an empty segment or a NUL.
bool DecodePathSegment(std::string_view segment, std::string* out);

// ISO 8601 "YYYY-MM-DDTHH:MM[:SS[.fff]]" as local time, or with "Z" or
// "+HH:MM"/"-HH:MM" converted to local time: the DATE the server stores.
bool ParseIsoTime(std::string_view text, DATE* local);
// "YYYY-MM-DDTHH:MM:SS.mmm" of a local DATE, and the same instant in UTC with "Z".
std::string LocalIsoOf(DATE local);
std::string UtcIsoOf(DATE local);
// The local wall-clock time now, to the millisecond.
DATE LocalNow();

// What the stores keep whole of an entry posted: a longer value is refused
// (400 naming the field), not cut. In UTF-16 code units, as the stores
// count: the narrowest width either layout keeps.
inline constexpr size_t kMaxEntryText = 1023;
inline constexpr size_t kMaxEntryParam1 = 255;
inline constexpr size_t kMaxEntryMachine = 100;

// One entry of a POST body; category and event are a name or a number.
struct EntryInput {
  std::string category, event, text, param1;
  std::string machine;  // empty: the token's machine, else the client's address
  int32_t param2 = 0;
  DATE time = 0;  // 0: now
};
// One entry object or an array of them (not empty, at most maxEntries).
bool ParseEntriesBody(std::string_view body, size_t maxEntries, std::vector<EntryInput>* out,
                      InputError* error);
// {"name": "...", "continue": true|false} of POST /v1/logbooks; continue
// (default false): a logbook of that name is gone on in, not refused.
bool ParseLogbookBody(std::string_view body, std::string* name, bool* continueExisting,
                      InputError* error);
// {"text": "...", "reason": "..."} of a note; reason is optional, and
// allowed only where `withReason` (a change, not an addition).
inline constexpr size_t kMaxNoteText = 64 << 10;
bool ParseNoteBody(std::string_view body, bool withReason, std::string* text, std::string* reason,
                   InputError* error);
// {"enabled": true|false} of a catalogue switch.
bool ParseSwitchBody(std::string_view body, bool* enabled, InputError* error);

// A logbook name a client may give: one name in the history's rules (no
// path, no "..", not ".", nothing the logbook tables could not hold) and, in
// addition, no quotes, backslashes, semicolons or control characters, and at
// most kMaxLogbookName bytes.
inline constexpr size_t kMaxLogbookName = 120;
bool IsAcceptableLogbookName(std::string_view name);

// One entry of one logbook, and its place in the order of every query: time,
// then the logbook's name without regard to ASCII case, then its ID.
struct Cursor {
  DATE time = 0;
  std::string logbook;
  int32_t id = 0;
};
std::string EncodeCursor(const Cursor& c);  // base64url, no padding
bool DecodeCursor(std::string_view text, Cursor* out);
// -1, 0, 1: the order of entries (and cursors) in every answer.
int CompareEntries(const Cursor& a, const Cursor& b);

inline constexpr size_t kDefaultLimit = 100;
inline constexpr size_t kMaxLimit = 10000;

// The parameters of GET /v1/entries.
struct EntryQuery {
  std::vector<std::string> logbooks, categories, events;
  std::string user, machine;
  std::string text;       // part of the entry's text, ASCII case ignored; empty: any
  uint32_t language = 1033;  // of texts the server keeps by reference
  DATE from = 0, to = 0;  // 0: open
  size_t limit = kDefaultLimit;
  std::optional<Cursor> after;
};
bool ParseEntryQuery(const Params& params, EntryQuery* out, InputError* error);

}  // namespace kxlogd
