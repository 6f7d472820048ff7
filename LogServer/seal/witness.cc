/*
 * Reads and writes witness chain heads as single text lines. EncodeWitnessHead joins the magic
 * word, epoch, record count and hex seal. DecodeWitness walks the text line by line, skips blank
 * and '#' lines, and passes every other line to ParseLine. ParseLine splits the line with Words
 * and fills a WitnessHead only once all three fields parse. The first line that fails stops
 * decoding with an error naming that line's 1-based number.
 */
#include "seal/witness.h"

#include <sodium.h>

#include <charconv>
#include <optional>

namespace kxls::seal {
namespace {

constexpr std::string_view kWitnessMagic = "kxseal-head-v1";

// The hex must be exactly twice the seal's byte count, and sodium_hex2bin, given no characters to
// ignore, must consume all of it and fill every byte.
bool ParseSeal(std::string_view hex, Seal* out) {
  const char* end = nullptr;
  size_t len = 0;
  return hex.size() == 2 * out->size() &&
         sodium_hex2bin(out->data(), out->size(), hex.data(), hex.size(), nullptr, &len, &end) ==
             0 &&
         len == out->size() && end == hex.data() + hex.size();
}

template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  // Signs are refused here so a records value, though int64_t, can never be negative.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole word must be consumed, so "12x" fails, and an out-of-range value fails through ec.
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits at spaces and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of separators yield no empty words.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ParseLine(std::string_view line, WitnessHead* head) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty() || words[0] != kWitnessMagic) return false;
  std::optional<uint64_t> epoch;
  std::optional<int64_t> records;
  std::optional<Seal> seal;
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    // A word without '=' after the magic, such as "junk", makes the whole line invalid.
    if (eq == std::string_view::npos) return false;
    const std::string_view key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    if (key == "epoch") {
      uint64_t v = 0;
      // A repeated key rejects the line even when both values parse.
      if (epoch || !ParseNumber(value, &v)) return false;
      epoch = v;
    } else if (key == "records") {
      int64_t v = 0;
      if (records || !ParseNumber(value, &v)) return false;
      records = v;
    } else if (key == "seal") {
      Seal v{};
      if (seal || !ParseSeal(value, &v)) return false;
      seal = v;
    }
  }
  // *head is written only on success, so a rejected line leaves it untouched.
  if (!epoch || !records || !seal) return false;
  head->epoch = *epoch;
  head->records = *records;
  head->seal = *seal;
  return true;
}

}  // namespace

std::string SealHex(const Seal& seal) {
  // Two characters per byte plus the terminator that sodium_bin2hex writes.
  char hex[2 * sizeof(Seal) + 1];
  sodium_bin2hex(hex, sizeof hex, seal.data(), seal.size());
  return hex;
}

std::string EncodeWitnessHead(const WitnessHead& head) {
  return std::string(kWitnessMagic) + " epoch=" + std::to_string(head.epoch) +
         " records=" + std::to_string(head.records) + " seal=" + SealHex(head.seal);
}

kx::Status DecodeWitness(std::string_view text, std::vector<WitnessHead>* heads) {
  // On error, heads keeps the heads decoded before the bad line.
  heads->clear();
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is taken whole; after a trailing '\n' the text is empty and no
    // extra line is counted.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> words = Words(line);
    // The comment test looks at the first word, so "  # x" is a comment too; words[0] is never
    // empty.
    if (words.empty() || words[0][0] == '#') continue;
    WitnessHead head;
    if (!ParseLine(line, &head)) {
      return kx::Status::InvalidArgument(
          "line " + std::to_string(number) + " is no chain head (\"" + std::string(kWitnessMagic) +
          " epoch=<number> records=<number> seal=<64 hex digits>\")");
    }
    // The number counts skipped lines as well, so it matches the line in the text.
    head.line = number;
    heads->push_back(head);
  }
  return kx::Status::OK();
}

}  // namespace kxls::seal
