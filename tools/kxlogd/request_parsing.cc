/*
 * Turns the daemon's input text into checked values: the settings file, URL query strings and path
 * segments, JSON bodies for entries, logbooks, notes and switches, ISO 8601 times, and paging
 * cursors. Times are held as DATE values, which are days since 1899-12-30 as a double, read as
 * local wall-clock time. ParseIsoTime converts zoned input into that local reading, and UtcIsoOf
 * converts it back to a UTC string. Cursors are base64url-encoded byte strings of time, id and
 * logbook. CompareEntries gives the order they page in, and ParseEntryQuery builds an EntryQuery
 * from the parsed query-string pairs. Failures are returned as false together with an InputError
 * or message naming the offending field or line.
 */
#include "request_parsing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "batch_input.h"
#include "output_format.h"
#include "kx/calendar.h"

namespace kxlogd {
namespace {

// Strips spaces, tabs and carriage returns (so CRLF files parse) but not newlines or other
// whitespace.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits on commas, trims each part and drops empty parts: " a, ,b," gives {"a","b"}, and "" gives
// nothing.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Uses <= so that the part after the last comma is visited; start then passes size and the loop
  // ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view part = Trim(s.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

// Milliseconds since 1899-12-30 of a DATE's wall-clock reading, rounded.
int64_t WallMillis(DATE d) { return std::llround(d * 86400e3); }

// Counted in days from DATE zero, so multiplying by 86400000 gives the millisecond offset to the
// Unix epoch.
constexpr int64_t kEpochDays = kx::kUnixEpochDate;

// The inverse of WallMillis, without rounding.
DATE DateOfWallMillis(int64_t ms) { return static_cast<double>(ms) / 86400e3; }

}  // namespace

const char* RoleName(Role role) {
  switch (role) {
    case Role::kRead: return "read";
    case Role::kAnnotate: return "annotate";
    case Role::kWrite: return "write";
    case Role::kAdmin: return "admin";
  }
  // Reached only for a value outside the four named roles.
  return "read";
}

namespace {

// The settings key of a token: token_<role>; token_ro and token_rw are
// read and write.
std::optional<Role> TokenRole(std::string_view key) {
  if (key == "token_ro" || key == "token_read") return Role::kRead;
  if (key == "token_annotate") return Role::kAnnotate;
  if (key == "token_rw" || key == "token_write") return Role::kWrite;
  if (key == "token_admin") return Role::kAdmin;
  return std::nullopt;
}

}  // namespace

// Reads line by line, skipping blank lines and lines starting with '#'. The first bad line stops
// parsing with a "line N: " message. Scalar keys given twice keep the later value, while token
// lines accumulate. Results are built in a local Settings and written to *out only on success.
bool ParseSettings(std::string_view text, Settings* out, std::string* error) {
  Settings s;
  size_t lineNo = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    // On the last line without a newline, pos becomes size + 1, which ends the loop.
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (eq == std::string_view::npos) {
      *error = where + "no \"key = value\"";
      return false;
    }
    const std::string_view key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    uint64_t n = 0;
    if (key == "bind") {
      s.bind = value;
    } else if (key == "port") {
      // The comma expression sets *error and yields false in one return.
      if (!ParseUnsigned(value, 65535, &n)) return *error = where + "port is 0 to 65535", false;
      s.port = static_cast<uint16_t>(n);
    } else if (key == "project") {
      s.project = value;
    } else if (std::optional<Role> role = TokenRole(key)) {
      // "SECRET [USER [machine=NAME]]": the user writes the token's entries
      // and notes; a machine limits the token to naming that one.
      std::vector<std::string_view> words;
      // Splits the value into words on spaces and tabs, so "SECRET alice machine=PC1" gives three
      // words.
      for (size_t at = 0; at < value.size();) {
        const size_t start = value.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const size_t stop = std::min(value.find_first_of(" \t", start), value.size());
        words.push_back(value.substr(start, stop - start));
        at = stop;
      }
      TokenSetting t;
      t.role = *role;
      t.secret = words.empty() ? "" : std::string(words[0]);
      t.user = kDefaultTokenUser;
      // Short tokens can be guessed over the network.
      if (t.secret.size() < 16) return *error = where + std::string(key) + " needs 16 characters or more", false;
      auto printable = [](std::string_view w) {
        return std::all_of(w.begin(), w.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
      };
      size_t next = 1;
      // The second word is a user only if it does not start with "machine=", so "SECRET
      // machine=PC1" keeps kDefaultTokenUser.
      if (words.size() > next && words[next].substr(0, 8) != "machine=") {
        if (words[next].size() > 64 || !printable(words[next])) {
          return *error = where + "the user after a token is one word of at most 64 bytes", false;
        }
        t.user = words[next++];
      }
      if (words.size() > next) {
        const std::string_view m = words[next].substr(0, 8) == "machine=" ? words[next].substr(8) : "";
        // The machine word must be the last word, and its name must be non-empty, printable and at
        // most kMaxEntryMachine bytes.
        if (m.empty() || m.size() > kMaxEntryMachine || !printable(m) || words.size() > next + 1) {
          return *error = where + "after a token's user only machine=NAME (at most " +
                          std::to_string(kMaxEntryMachine) + " bytes)", false;
        }
        t.machine = m;
      }
      s.tokens.push_back(std::move(t));
    } else if (key == "max_body") {
      // 1 << 30 is 1073741824; zero is refused.
      if (!ParseUnsigned(value, uint64_t{1} << 30, &n) || n == 0) {
        return *error = where + "max_body is 1 to 1073741824 bytes", false;
      }
      s.maxBody = n;
    } else if (key == "max_header") {
      // 1 << 20 is 1048576; anything below 512 is refused.
      if (!ParseUnsigned(value, uint64_t{1} << 20, &n) || n < 512) {
        return *error = where + "max_header is 512 to 1048576 bytes", false;
      }
      s.maxHeader = n;
    } else if (key == "cors_origins") {
      s.corsOrigins = SplitList(value);
    } else if (key == "www") {
      s.www = value;
    } else if (key == "max_streams") {
      if (!ParseUnsigned(value, 100000, &n)) return *error = where + "max_streams is 0 to 100000", false;
      s.maxStreams = n;
    } else if (key == "tls_cert") {
      s.tlsCert = value;
    } else if (key == "tls_key") {
      s.tlsKey = value;
    } else if (key == "plain_http") {
      if (value != "loopback" && value != "anywhere") {
        return *error = where + "plain_http is loopback or anywhere", false;
      }
      // Only "anywhere" allows plain HTTP beyond loopback.
      s.plainHttp = value == "anywhere";
    } else if (key == "local_socket") {
      if (value != "on" && value != "off") return *error = where + "local_socket is on or off", false;
      s.localSocket = value == "on";
    } else {
      *error = where + "unknown key \"" + std::string(key) + "\"";
      return false;
    }
  }
  // A certificate without a key, or a key without a certificate, is refused.
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    *error = "tls_cert and tls_key go together";
    return false;
  }
  *out = std::move(s);
  return true;
}

namespace {

// Decodes %XX escapes, and '+' as a blank only when plusIsBlank is set. A '%' needs two characters
// after it, so "%4" at the end fails. The output may contain any byte, NUL included, so callers
// check that themselves.
bool Unescape(std::string_view s, bool plusIsBlank, std::string* d) {
  d->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsBlank) {
      *d += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Requiring end at i + 3 ensures both characters were hex digits: "%4g" stops after one
      // digit and fails.
      if (ec != std::errc() || end != s.data() + i + 3) return false;
      *d += static_cast<char>(v);
      i += 2;
    } else {
      *d += s[i];
    }
  }
  return true;
}

}  // namespace

// Accepts plain decimal only, with no sign, spaces or trailing text. Values that overflow uint64_t
// fail in from_chars, and values above max are refused.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

bool DecodePathSegment(std::string_view segment, std::string* out) {
  // In a path segment '+' stays literal, and the decoded result must be non-empty and contain no
  // NUL.
  return Unescape(segment, false, out) && !out->empty() && out->find('\0') == std::string::npos;
}

// Splits on '&' and skips empty parts. A part without '=' yields its key with an empty value.
// Repeated keys are all kept in order, so ParseEntryQuery can judge repeats.
bool ParseQueryString(std::string_view q, Params* out, InputError* error) {
  out->clear();
  auto decode = [](std::string_view s, std::string* d) { return Unescape(s, true, d); };
  size_t pos = 0;
  while (pos < q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    pos = amp + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key, value;
    if (!decode(part.substr(0, eq), &key) ||
        (eq != std::string_view::npos && !decode(part.substr(eq + 1), &value))) {
      // Names the decoded key when the key decoded and only the value failed; otherwise it names
      // the raw key text.
      error->field = key.empty() ? std::string(part.substr(0, eq)) : key;
      error->message = "bad percent escape";
      return false;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

// Accepts a trailing Z or ±HH:MM. Zoned input subtracts the offset to get the UTC instant,
// converts it to Unix seconds, and lets localtime_r give the local fields. timegm then reads those
// fields as if they were UTC, which yields the local wall-clock seconds, and the milliseconds are
// added back. For example, 10:00+02:00 becomes the instant 08:00 UTC and then that instant's local
// reading.
bool ParseIsoTime(std::string_view text, DATE* local) {
  std::string_view base = text;
  int offsetMinutes = 0;
  bool zoned = false;
  if (!base.empty() && (base.back() == 'Z' || base.back() == 'z')) {
    base.remove_suffix(1);
    zoned = true;
  } else if (base.size() > 16 && (base[base.size() - 6] == '+' || base[base.size() - 6] == '-') &&
             base[base.size() - 3] == ':') {
    uint64_t h = 0, m = 0;
    if (!ParseUnsigned(base.substr(base.size() - 5, 2), 23, &h) ||
        !ParseUnsigned(base.substr(base.size() - 2, 2), 59, &m)) {
      return false;
    }
    // For example, "-05:30" gives h 5, m 30 and offsetMinutes -330.
    offsetMinutes = static_cast<int>(h * 60 + m) * (base[base.size() - 6] == '-' ? -1 : 1);
    base.remove_suffix(6);
    zoned = true;
  }
  DATE wall = 0;
  if (base.size() < 16 || !kxlog::ParseLocalTime(base, &wall)) return false;  // a time is required
  if (!zoned) {
    *local = wall;
    // A DATE of 0 is refused, because ParseEntryQuery treats 0 in from or to as no time given.
    return wall != 0;
  }
  // The instant, then its local wall-clock reading.
  const int64_t ms = WallMillis(wall) - int64_t{offsetMinutes} * 60000;
  const int64_t epochMs = ms - kEpochDays * 86400000;
  // floor rather than truncation keeps frac between 0 and 999 for instants before the Unix epoch.
  const time_t secs = static_cast<time_t>(std::floor(static_cast<double>(epochMs) / 1000.0));
  const int64_t frac = epochMs - static_cast<int64_t>(secs) * 1000;
  tm parts{};
  if (!localtime_r(&secs, &parts)) return false;
  const time_t wallSecs = timegm(&parts);
  *local = DateOfWallMillis((static_cast<int64_t>(wallSecs) + kEpochDays * 86400) * 1000 + frac);
  return *local != 0;
}

std::string LocalIsoOf(DATE local) { return kxlog::IsoOf(local); }

// Gives the current local wall-clock time as a DATE with milliseconds, using the same
// timegm-of-local-fields step as ParseIsoTime.
DATE LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  const int64_t wallSecs = static_cast<int64_t>(timegm(&parts));
  return DateOfWallMillis((wallSecs + kEpochDays * 86400) * 1000 + now.tv_nsec / 1000000);
}

// Converts a local wall-clock DATE back to a UTC ISO string ending in "Z". gmtime_r lays out the
// wall minute's fields, and mktime reads them as local time; the difference between the two is the
// offset added to get the instant. The function returns "" if gmtime_r fails.
std::string UtcIsoOf(DATE local) {
  const int64_t wallMs = WallMillis(local) - kEpochDays * 86400000;
  const time_t wallSecs = static_cast<time_t>(std::floor(static_cast<double>(wallMs) / 1000.0));
  const int64_t frac = wallMs - static_cast<int64_t>(wallSecs) * 1000;
  // mktime reads the zone file again at every call when TZ is unset (a stat
  // per entry of a page); the offset is the same throughout a minute, so
  // each thread keeps the last minute's.
  thread_local time_t cachedMinute = -1, cachedOffset = 0;
  thread_local bool cached = false;
  // Rounds down to the minute for negative values too: a wallSecs of -30 gives -60, not 0.
  const time_t minute = wallSecs - ((wallSecs % 60) + 60) % 60;
  if (!cached || minute != cachedMinute) {
    tm parts{};
    if (!gmtime_r(&minute, &parts)) return "";
    // -1 lets mktime decide for itself whether daylight saving time applies at that wall time.
    parts.tm_isdst = -1;
    cachedOffset = mktime(&parts) - minute;
    cachedMinute = minute;
    cached = true;
  }
  const time_t instant = wallSecs + cachedOffset;
  return kxlog::IsoOf(DateOfWallMillis((static_cast<int64_t>(instant) + kEpochDays * 86400) * 1000 +
                                       frac)) +
         "Z";
}

namespace {

// Accepts a non-empty string, or an integer from 1 to 2147483647 that is turned into its decimal
// text. Zero, floats and other JSON types fail.
bool NameOrNumber(const nlohmann::json& v, std::string* out) {
  if (v.is_string()) {
    *out = v.get<std::string>();
    return !out->empty();
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 2147483647) {
    *out = std::to_string(v.get<int64_t>());
    return true;
  }
  return false;
}

// UTF-16 code units of valid UTF-8: one a character, two beyond U+FFFF
// (a four-byte sequence).
size_t Utf16Units(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // Counts every byte that is not a continuation byte 10xxxxxx: "é" counts 1, and a four-byte
    // character counts 2.
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Any key other than the known ones fails. prefix makes the error field a path such as "[3].text".
// category and event are required, while the other fields keep whatever e held. The first error
// found is the one reported.
bool ParseEntry(const nlohmann::json& j, const std::string& prefix, EntryInput* e, InputError* error) {
  auto fail = [&](const std::string& field, const std::string& message) {
    error->field = prefix + field;
    error->message = message;
    return false;
  };
  if (!j.is_object()) return fail("", "an entry is a JSON object");
  bool hasCategory = false, hasEvent = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "category" || key == "event") {
      if (!NameOrNumber(v, key == "category" ? &e->category : &e->event)) {
        return fail(key, "a name or a number from 1 to 2147483647");
      }
      (key == "category" ? hasCategory : hasEvent) = true;
    } else if (key == "text" || key == "param1" || key == "machine") {
      if (!v.is_string()) return fail(key, "a string");
      const std::string& value = v.get_ref<const std::string&>();
      // Each of the three string fields has its own limit, counted in UTF-16 units rather than
      // bytes.
      const size_t limit = key == "text" ? kMaxEntryText : key == "param1" ? kMaxEntryParam1 : kMaxEntryMachine;
      // The stores end a text at a NUL and keep only so many units: what
      // they would cut is refused, so nothing is stored other than sent.
      if (value.find('\0') != std::string::npos) return fail(key, "no NUL character");
      if (Utf16Units(value) > limit) {
        return fail(key, "at most " + std::to_string(limit) + " UTF-16 code units");
      }
      // Only machine must be non-empty; text and param1 may be "".
      if (key == "machine" && value.empty()) return fail(key, "not empty");
      (key == "text" ? e->text : key == "param1" ? e->param1 : e->machine) = value;
    } else if (key == "param2") {
      // The value is checked as int64 before narrowing, so 2147483648 is refused rather than
      // wrapped.
      if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
        return fail(key, "a 32-bit integer");
      }
      e->param2 = static_cast<int32_t>(v.get<int64_t>());
    } else if (key == "time") {
      if (!v.is_string() || !ParseIsoTime(v.get<std::string>(), &e->time)) {
        return fail(key, "an ISO 8601 time YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM]");
      }
    } else {
      return fail(key, "unknown field");
    }
  }
  if (!hasCategory) return fail("category", "required");
  if (!hasEvent) return fail("event", "required");
  return true;
}

}  // namespace

// The body is either an array of entries or a single entry object. An empty array, or one with
// more than maxEntries items, is refused. out is sized before the items are parsed, so on failure
// it already holds default entries and the ones parsed before the failing one.
bool ParseEntriesBody(std::string_view body, size_t maxEntries, std::vector<EntryInput>* out,
                      InputError* error) {
  out->clear();
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    *error = {"", "the body is no JSON"};
    return false;
  }
  if (j.is_array()) {
    if (j.empty()) return *error = {"", "an empty array"}, false;
    if (j.size() > maxEntries) {
      return *error = {"", "more than " + std::to_string(maxEntries) + " entries"}, false;
    }
    out->resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (!ParseEntry(j[i], "[" + std::to_string(i) + "].", &(*out)[i], error)) return false;
    }
    return true;
  }
  out->resize(1);
  return ParseEntry(j, "", &(*out)[0], error);
}

// Only the keys "name" and "continue" are allowed. continue defaults to false, and name is
// required and must pass IsAcceptableLogbookName.
bool ParseLogbookBody(std::string_view body, std::string* name, bool* continueExisting,
                      InputError* error) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return *error = {"", "the body is no JSON object"}, false;
  *continueExisting = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "continue") {
      if (!it->is_boolean()) return *error = {"continue", "true or false"}, false;
      *continueExisting = it->get<bool>();
    } else if (it.key() != "name") {
      return *error = {it.key(), "unknown field"}, false;
    }
  }
  auto it = j.find("name");
  if (it == j.end() || !it->is_string()) return *error = {"name", "required, a string"}, false;
  *name = it->get<std::string>();
  if (!IsAcceptableLogbookName(*name)) {
    *error = {"name", "not a logbook name (no path, quotes, control characters; 1 to " +
                          std::to_string(kMaxLogbookName) + " bytes)"};
    return false;
  }
  return true;
}

// text is required. reason is accepted only when withReason is set, and is otherwise an unknown
// field. Each value must be a string of at most kMaxNoteText bytes. reason is cleared first, so a
// body without one yields "".
bool ParseNoteBody(std::string_view body, bool withReason, std::string* text, std::string* reason,
                   InputError* error) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return *error = {"", "the body is no JSON object"}, false;
  reason->clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "text" && !(withReason && it.key() == "reason")) return *error = {it.key(), "unknown field"}, false;
    if (!it->is_string()) return *error = {it.key(), "a string"}, false;
    if (it->get_ref<const std::string&>().size() > kMaxNoteText) {
      return *error = {it.key(), "at most " + std::to_string(kMaxNoteText) + " bytes"}, false;
    }
  }
  auto it = j.find("text");
  if (it == j.end()) return *error = {"text", "required, a string"}, false;
  *text = it->get<std::string>();
  if (auto r = j.find("reason"); r != j.end()) *reason = r->get<std::string>();
  return true;
}

// Allows exactly one key, "enabled", which must be a boolean.
bool ParseSwitchBody(std::string_view body, bool* enabled, InputError* error) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return *error = {"", "the body is no JSON object"}, false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "enabled") return *error = {it.key(), "unknown field"}, false;
  }
  auto it = j.find("enabled");
  if (it == j.end() || !it->is_boolean()) return *error = {"enabled", "required, true or false"}, false;
  *enabled = it->get<bool>();
  return true;
}

bool IsAcceptableLogbookName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well.
  if (name.empty() || name.size() > kMaxLogbookName || name == "." ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"' || c == '\'' || c == '`' ||
        c == ';') {
      return false;
    }
  }
  // Valid UTF-8 only: the server takes names as UTF-16.
  std::string copy(name);
  // nlohmann's dump throws on invalid UTF-8 in a string, which serves as the UTF-8 check here.
  const nlohmann::json probe = copy;
  try {
    (void)probe.dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

namespace {

// The URL-safe alphabet, so cursors need no escaping in a query string; no '=' padding is written.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kCursorVersion = 1;

// Emits six bits at a time and pads the last partial group with zero bits. A 14-byte raw cursor is
// 112 bits, which gives 18 full characters plus one for the 4 bits left over, 19 in all. acc may
// shift old bits out of its 32 bits, but only its low bits are read.
std::string Base64Url(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64[(acc << (6 - bits)) & 63];
  return out;
}

bool FromBase64Url(std::string_view in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also matches the alphabet's terminating NUL, so a NUL input character has to be
    // refused separately.
    if (c == 0 || !p) return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero padding of less than one byte.
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// Version byte, the DATE's 8 bytes and the ID's 4 bytes little-endian, then
// the logbook name in UTF-8.
std::string EncodeCursor(const Cursor& c) {
  std::string raw(1, static_cast<char>(kCursorVersion));
  uint64_t bits = 0;
  // Copies the double's bit pattern, then writes it low byte first so that the cursor does not
  // depend on host byte order.
  std::memcpy(&bits, &c.time, 8);
  for (int i = 0; i < 8; ++i) raw += static_cast<char>((bits >> (8 * i)) & 0xFF);
  const uint32_t id = static_cast<uint32_t>(c.id);
  for (int i = 0; i < 4; ++i) raw += static_cast<char>((id >> (8 * i)) & 0xFF);
  raw += c.logbook;
  return Base64Url(raw);
}

bool DecodeCursor(std::string_view text, Cursor* out) {
  std::string raw;
  // The 400-character cap bounds the decoding work. A raw length of 14 is the minimum: the version
  // byte, 8 time bytes, 4 id bytes and at least one byte of name.
  if (text.empty() || text.size() > 400 || !FromBase64Url(text, &raw) || raw.size() < 14 ||
      static_cast<uint8_t>(raw[0]) != kCursorVersion) {
    return false;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<uint8_t>(raw[1 + i])} << (8 * i);
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= uint32_t{static_cast<uint8_t>(raw[9 + i])} << (8 * i);
  Cursor c;
  std::memcpy(&c.time, &bits, 8);
  c.id = static_cast<int32_t>(id);
  c.logbook = raw.substr(13);
  // A NaN, infinite or zero time is refused, and so is a name that could not be a logbook.
  if (!std::isfinite(c.time) || c.time == 0 || !IsAcceptableLogbookName(c.logbook)) return false;
  *out = std::move(c);
  return true;
}

// Orders by time, then by logbook compared case-insensitively in ASCII, then by id. Names that
// differ only in case are separated by their byte order, so distinct names never compare equal:
// "Ab" sorts before "aB" because 'A' (0x41) is below 'a' (0x61).
int CompareEntries(const Cursor& a, const Cursor& b) {
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  const size_t n = std::min(a.logbook.size(), b.logbook.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a.logbook[i]), y = AsciiLower(b.logbook[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.logbook.size() != b.logbook.size()) return a.logbook.size() < b.logbook.size() ? -1 : 1;
  if (a.logbook != b.logbook) return a.logbook < b.logbook ? -1 : 1;
  if (a.id != b.id) return a.id < b.id ? -1 : 1;
  return 0;
}

// logbook, category and event may repeat, and their comma lists accumulate. user, machine, from,
// to, limit and cursor may each appear only once. Any other key is an error. The result is written
// to *out only after the checks that follow the loop pass.
bool ParseEntryQuery(const Params& params, EntryQuery* out, InputError* error) {
  EntryQuery q;
  auto fail = [&](const std::string& field, const std::string& message) {
    *error = {field, message};
    return false;
  };
  bool hasUser = false, hasMachine = false, hasFrom = false, hasTo = false, hasLimit = false;
  for (const auto& [key, value] : params) {
    if (key == "logbook") {
      for (std::string& name : SplitList(value)) {
        if (!IsAcceptableLogbookName(name)) return fail(key, "not a logbook name");
        q.logbooks.push_back(std::move(name));
      }
    } else if (key == "category" || key == "event") {
      // Category and event values are kept as given here, whether names or numbers.
      for (std::string& v : SplitList(value)) (key == "category" ? q.categories : q.events).push_back(std::move(v));
    } else if (key == "user" || key == "machine") {
      bool& seen = key == "user" ? hasUser : hasMachine;
      if (seen) return fail(key, "given twice");
      seen = true;
      (key == "user" ? q.user : q.machine) = value;
    } else if (key == "from" || key == "to") {
      bool& seen = key == "from" ? hasFrom : hasTo;
      if (seen) return fail(key, "given twice");
      seen = true;
      if (!ParseIsoTime(value, key == "from" ? &q.from : &q.to)) {
        return fail(key, "an ISO 8601 time YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM]");
      }
    } else if (key == "text") {
      if (!q.text.empty()) return fail(key, "given twice");
      // Counted in bytes of the decoded value.
      if (value.size() > 1024) return fail(key, "at most 1024 bytes");
      q.text = value;
    } else if (key == "language") {
      uint64_t n = 0;
      if (!ParseUnsigned(value, 0xFFFF, &n) || n == 0) return fail(key, "a language number such as 1033 or 1031");
      q.language = static_cast<uint32_t>(n);
    } else if (key == "limit") {
      uint64_t n = 0;
      if (hasLimit || !ParseUnsigned(value, kMaxLimit, &n) || n == 0) {
        return fail(key, "1 to " + std::to_string(kMaxLimit));
      }
      hasLimit = true;
      q.limit = n;
    } else if (key == "cursor") {
      Cursor c;
      if (q.after || !DecodeCursor(value, &c)) return fail(key, "not a cursor of this server");
      q.after = std::move(c);
    } else {
      return fail(key, "unknown parameter");
    }
  }
  // Events need exactly one category to be read against: one category with any events passes,
  // while two categories with an event fail.
  if (!q.events.empty() && q.categories.size() != 1) return fail("event", "needs exactly one category");
  // A zero time means the bound was not given, so the order is checked only when both bounds are
  // set.
  if (q.from != 0 && q.to != 0 && q.to < q.from) return fail("to", "before from");
  *out = std::move(q);
  return true;
}

}  // namespace kxlogd
