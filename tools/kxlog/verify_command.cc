// kxlog verify: the seal chain of the project's logbooks, checked by the
// server through IKXLogSealVerify. The verification key is read here, from
// its file, with the key file's own checks (a file others may read is
// refused); the server gets its text line and keeps no copy.
//
// With --witness FILE the whole chain is held against the heads the file
// keeps (an auditor keeps it off the machine): it must extend each exactly.
// After an intact verification the file holds the head verified now.
//
// Exit codes: 0 intact (or consistent, without a key), 1 broken, cannot be
// verified with this key, unsealed logbooks, or nothing sealed, 2 a usage
// or store error, 3 intact apart from stretches the chain records as
// sealing switched off.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "kestrix/seal_verify.h"
#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "log_server_client.h"
#include "kx/env.h"
#include "seal/key_file.h"

namespace kxlog {
namespace {

// An empty string means the option was not given: no logbook filter, no key (consistency check
// only) and no witness.
struct VerifyOptions {
  std::string logbook;
  std::string keyFile;
  std::string witness;
  bool json = false;
};

// Returns 2, the usage or store error code, for every failure that stops Verify before it can
// judge a report.
int Error(const std::string& message) {
  std::cerr << "kxlog: " << message << "\n";
  return 2;
}

// A bar on standard error, redrawn in place; only on a terminal.
class ProgressBar final : public IKXLogVerifyProgress {
 public:
  // Answers for IUnknown and the progress interface only, adding a reference on success as COM
  // expects.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKXLogVerifyProgress) {
      *ppv = static_cast<IKXLogVerifyProgress*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the caller's stack for the one call.
  ULONG AddRef() override { return ++refs_; }
  // Release never deletes the object; the unique_ptr in Verify owns it.
  ULONG Release() override { return --refs_; }

  // Draws a 40-column bar; done 30 of total 120 fills 30*40/120 = 10 columns and shows 25%. A
  // total of 0 or less is taken as 1, and both the fill and the percent are capped, so a done past
  // the total gives a full bar at 100%.
  HRESULT OnVerifyProgress(int64_t done, int64_t total) override {
    constexpr int kWidth = 40;
    const int64_t t = total > 0 ? total : 1;
    const int filled = static_cast<int>(std::min<int64_t>(kWidth, done * kWidth / t));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    // \r returns to the start of the line, so each call overwrites the previous bar.
    std::fprintf(stderr, "\rverifying [%s] %3d%%", bar.c_str(),
                 static_cast<int>(std::min<int64_t>(100, done * 100 / t)));
    std::fflush(stderr);
    drawn_ = true;
    return S_OK;
  }
  ~ProgressBar() {
    // The drawn line is 57 characters wide (11 + 40 + 2 + 4), so 60 spaces cover it. This runs
    // only if a bar was drawn, so non-terminal runs leave stderr untouched.
    if (drawn_) std::fprintf(stderr, "\r%60s\r", "");
  }

 private:
  // Starts at 1 for the owner, which holds the object for the whole call.
  std::atomic<ULONG> refs_{1};
  bool drawn_ = false;
};

std::string CountsText(const nlohmann::json& r) {
  const nlohmann::json& c = r["counts"];
  // A missing count reads as 0, so {"entries":5,"epochs":2} gives "5 entries, 2 epochs, 0 logbooks
  // sealed".
  return std::to_string(c.value("entries", 0)) + " entries, " +
         std::to_string(c.value("epochs", 0)) + " epochs, " +
         std::to_string(c.value("logbooks", 0)) + " logbooks sealed";
}

std::string VouchedText(const nlohmann::json& r) {
  // Only a string lastVouched counts; a missing or non-string value gives the no-epoch sentence.
  if (r.contains("lastVouched") && r["lastVouched"].is_string()) {
    return "vouched for up to " + r["lastVouched"].get<std::string>();
  }
  return "no epoch closed yet, so nothing is vouched for beyond the records' own seals";
}

// The heads the chain was held against, and those it could not be.
void PrintHeads(const nlohmann::json& r) {
  for (const auto& h : r.value("heads", nlohmann::json::array())) {
    std::cout << "  held against " << h.value("source", "") << " (epoch " << h.value("epoch", 0);
    // The record count is added only when the head carries a seal.
    if (h.contains("seal")) std::cout << ", " << h.value("records", 0) << " records";
    std::cout << "): " << h.value("result", "") << "\n";
  }
  for (const auto& n : r.value("headsNotChecked", nlohmann::json::array())) {
    std::cout << "  not held against " << n.get<std::string>() << "\n";
  }
}

// Where what queries read does not match the stores.
void PrintFindings(const nlohmann::json& r) {
  for (const auto& f : r.value("storeFindings", nlohmann::json::array())) {
    std::cout << "  " << f.value("check", "") << " of " << f.value("logbook", "") << ": "
              << f.value("detail", "") << "\n";
  }
  // A string integrityNotChecked gives the reason the store indexes were skipped.
  if (r.contains("integrityNotChecked") && r["integrityNotChecked"].is_string()) {
    std::cout << "  the stores' own indexes were not checked: "
              << r["integrityNotChecked"].get<std::string>() << "\n";
  }
}

void PrintNotes(const nlohmann::json& r) {
  // Prints each remark the report carries, in a fixed order, and ends with the heads and the store
  // findings. Every field is optional, and a missing one prints nothing.
  const int64_t open = r.value("openRecords", int64_t{0});
  if (open > 0) {
    std::cout << "  " << open
              << " records after the newest epoch seal (covered once their epoch ends)\n";
  }
  if (r.value("stopped", false) && open == 0) std::cout << "  the server stopped after the newest epoch\n";
  // A chain that begins after epoch 0 is explained only for the whole-chain scope, by one of two
  // reasons chosen by beginsAfterSetAside.
  if (r.value("firstEpoch", 0) > 0 && r.value("scope", "") == "chain") {
    std::cout << "  the chain begins at epoch " << r.value("firstEpoch", 0)
              << (r.value("beginsAfterSetAside", false) ? " (after a logbook set aside)\n"
                                                         : " (older logbooks removed)\n");
  }
  for (const auto& n : r.value("removedLogbooks", nlohmann::json::array())) {
    std::cout << "  removed by size control: " << n.get<std::string>() << "\n";
  }
  for (const auto& a : r.value("setAside", nlohmann::json::array())) {
    std::cout << "  found damaged and set aside: " << a.value("logbook", "") << " as "
              << a.value("file", "") << " (its part of the chain is verified only where that file still reads back)\n";
    const std::string readable = a.value("readable", "");
    // Record and seal details are printed only for a readable or partly readable file; any other
    // non-empty state is printed as it stands.
    if (readable == "readable" || readable == "partly readable") {
      std::cout << "    " << readable << ": " << a.value("records", int64_t{0}) << " records, seals "
                << a.value("seals", "") << ", "
                << (a.value("reachesTheChainsLastSeal", false)
                        ? "up to the seal the chain goes on from"
                        : "not up to the seal the chain goes on from: its last records are lost")
                << "\n";
    } else if (!readable.empty()) {
      std::cout << "    " << readable << "\n";
    }
  }
  for (const auto& p : r.value("pauses", nlohmann::json::array())) {
    auto who = [](const nlohmann::json& w) {
      return w.value("time", "") + " by " + w.value("user", "") + " on " + w.value("machine", "");
    };
    // A pause whose "on" is an object has ended, and one without it is reported as still off.
    std::cout << "  sealing switched off " << who(p.value("off", nlohmann::json::object()))
              << (p["on"].is_object() ? ", on again " + who(p["on"]) : std::string(", still off"))
              << ": " << p.value("unsealedEntries", int64_t{0})
              << " entries stored unsealed in logbook(s) of the chain";
    for (const auto& n : p.value("unsealedLogbooks", nlohmann::json::array())) {
      std::cout << "; logbook " << n.get<std::string>() << " unsealed";
    }
    std::cout << "\n";
  }
  for (const auto& n : r.value("beforeSealing", nlohmann::json::array())) {
    std::cout << "  not sealed, written before the chain began: " << n.get<std::string>() << "\n";
  }
  for (const auto& n : r.value("unsealed", nlohmann::json::array())) {
    std::cout << "  NOT SEALED, written after the chain began: " << n.get<std::string>() << "\n";
  }
  PrintHeads(r);
  PrintFindings(r);
}

// The witness after an intact verification: the head verified now, which
// extends every head the file held.
int KeepWitness(const VerifyOptions& opt, const nlohmann::json& r) {
  // The witness holds only the report's head line. A missing head or an empty line leaves the file
  // untouched and returns 2.
  const std::string line = r.contains("head") ? r["head"].value("line", "") : "";
  if (line.empty()) return Error("the report holds no head for the witness");
  // The new text replaces the whole file: a comment line naming when the head was verified, then
  // the head line.
  const std::string text = "# the seal chain's head, verified " + r.value("verifiedAt", std::string()) +
                           "; keep this file off the machine and give it to the next verify\n" +
                           line + "\n";
  if (kx::Status st = kx::Env::Default()->WriteFileAtomic(opt.witness, text); !st.ok()) {
    return Error("the witness " + opt.witness + " cannot be written: " + st.ToString());
  }
  // Under --json the report has already been printed, so nothing more goes to stdout.
  if (!opt.json) std::cout << "  the witness " << opt.witness << " now holds this head\n";
  return 0;
}

// The chain holds, but sealing was switched off for a stretch: neither
// intact nor broken, so that no script takes it for either.
constexpr int kExitPaused = 3;

// Reads the key and the witness here and starts the server, then hands both over in one
// VerifySealsAgainst call. The JSON report it returns becomes the text or exit code.
int Verify(const VerifyOptions& opt) {
  std::string keyLine;
  if (!opt.keyFile.empty()) {
    kxls::seal::SecretKey key;
    // ReadVerificationKeyFile applies the key file's own checks, and only the encoded key line
    // goes on to the server.
    const kx::Status st = kxls::seal::ReadVerificationKeyFile(opt.keyFile, &key);
    if (!st.ok()) return Error("the verification key cannot be used: " + st.message());
    keyLine = kxls::seal::EncodeVerificationKey(key);
  }
  std::string witness;
  if (!opt.witness.empty()) {
    // A single logbook covers only part of the chain, so it cannot be held against heads of the
    // whole chain.
    if (!opt.logbook.empty()) return Error("--witness holds heads of the whole chain: leave out --logbook");
    // No file yet: the first verification begins it.
    if (kx::Env::Default()->FileExists(opt.witness)) {
      if (kx::Status st = kx::Env::Default()->ReadFile(opt.witness, &witness); !st.ok()) {
        return Error("the witness " + opt.witness + " cannot be read: " + st.ToString());
      }
    }
  }
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Error(error);
  kx::ComPtr<IKXLogSealChain> verify;
  if (FAILED(server->Query(IID_IKXLogSealChain, &verify))) {
    return Error("the log server offers no verification of seals");
  }
  kx::BStr logbook(opt.logbook), keyText(keyLine), witnessText(witness);
  // keyLine is zeroed once keyText holds the key, so this std::string keeps no copy of it.
  std::fill(keyLine.begin(), keyLine.end(), '\0');
  BSTR reportText = nullptr;
  HRESULT hr;
  {
    std::unique_ptr<ProgressBar> bar;
    // Off a terminal the server gets a null progress pointer and no bar is drawn.
    if (::isatty(STDERR_FILENO)) bar = std::make_unique<ProgressBar>();
    hr = verify->VerifySealsAgainst(logbook.get(), keyText.get(), witnessText.get(), bar.get(),
                                    &reportText);
  }
  // The report is read even when hr failed, since it may carry the reason. A null report becomes
  // an empty text, and parsing that fails.
  const std::string text =
      reportText ? kx::Utf16ToUtf8(std::u16string_view(reportText, SysStringLen(reportText))) : "";
  SysFreeString(reportText);
  // Parsing with exceptions switched off returns a discarded value for bad input instead of
  // throwing.
  nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
  if (r.is_discarded() || !r.is_object()) {
    return Error("VerifySeals answered " + HexResult(hr) + " without a readable report");
  }
  const std::string outcome = r.value("outcome", "");
  // --json prints the report before any judgement, error outcomes included.
  if (opt.json) std::cout << r.dump() << "\n";
  if (FAILED(hr) || outcome == "error" || outcome == "refused") {
    return Error("cannot verify: " + r.value("error", HexResult(hr)));
  }
  // A stretch with sealing off leaves the chain whole: its head is proven.
  const bool paused = outcome == "paused";
  // The witness moves on only when a key checked the seals and the outcome is intact or paused.
  // Consistency-only runs and every failure leave it as it was.
  const bool keep = !opt.witness.empty() && r.value("keyChecked", false) &&
                    (outcome == "intact" || paused);
  if (opt.json) {
    // In JSON mode the code is 3 for paused, 1 for any success code other than S_OK, and 0
    // otherwise; a failed witness write turns it into 1.
    const int code = paused ? kExitPaused : hr != S_OK ? 1 : 0;
    return keep && KeepWitness(opt, r) != 0 ? 1 : code;
  }

  const std::string where =
      opt.logbook.empty() ? "" : " (logbook " + opt.logbook + " alone)";
  if (outcome == "intact") {
    std::cout << "OK: " << CountsText(r) << "; " << VouchedText(r) << where << "\n";
    PrintNotes(r);
    // Here a failed witness write returns KeepWitness's 2, unlike the 1 that the JSON and paused
    // paths give.
    return keep ? KeepWitness(opt, r) : 0;
  }
  if (outcome == "consistent") {
    std::cout << "CONSISTENT ONLY: " << CountsText(r) << where
              << "; no verification key was given, so no seal was checked: the structure, "
                 "counts and links hold, but a changed entry would pass this check\n";
    PrintNotes(r);
    if (!opt.witness.empty()) {
      std::cout << "  the witness " << opt.witness
                << " is kept as it was: only a verification with the key moves it on\n";
    }
    return 0;
  }
  if (paused) {
    std::cout << "PAUSED: sealing was switched off (the chain records when, by whom, on which "
                 "machine); what was stored meanwhile carries no seal and nothing vouches for "
                 "it; the chain itself: "
              << CountsText(r) << where << "\n";
    PrintNotes(r);
    if (!r.value("keyChecked", false)) {
      std::cout << "  no verification key was given, so no seal was checked\n";
    }
    // A paused run exits 3 even after the witness is kept; only a failed witness write changes it
    // to 1.
    return keep && KeepWitness(opt, r) != 0 ? 1 : kExitPaused;
  }
  if (outcome == "damaged") {
    std::cout << "DAMAGED: the chain holds (" << CountsText(r) << where
              << "), but what queries read does not match the stores, so queries may miss "
                 "entries:\n";
    // Damaged prints only the findings, not the other notes.
    PrintFindings(r);
    return 1;
  }
  if (outcome == "unsealed") {
    std::cout << "UNSEALED: logbooks of this sealed project hold entries that no seal covers "
                 "(written while sealing was off, or added by hand); the chain itself: "
              << CountsText(r) << where << "\n";
    PrintNotes(r);
    return 1;
  }
  if (outcome == "wrong-key") {
    std::cout << "cannot verify with this key: the chain's key check value does not belong to "
                 "it (another project's key, or the chain's first record changed)\n";
    return 1;
  }
  if (outcome == "not-sealed") {
    std::cout << "nothing sealed: no logbook" << where << " has a seal chain\n";
    PrintNotes(r);
    return 1;
  }
  // Every outcome not matched above is reported as a break. The location uses the first id the
  // break carries, in the order entry, note, note history row, and otherwise the record kind.
  const nlohmann::json& b = r.value("break", nlohmann::json::object());
  std::string at = "logbook " + b.value("logbook", std::string("?"));
  if (b.contains("entryId")) {
    at += ", entry " + std::to_string(b["entryId"].get<int64_t>());
  } else if (b.contains("noteId")) {
    at += ", note " + std::to_string(b["noteId"].get<int64_t>());
  } else if (b.contains("noteVersionId")) {
    at += ", note history row " + std::to_string(b["noteVersionId"].get<int64_t>());
  } else {
    at += ", " + b.value("recordKind", std::string("record"));
  }
  std::cout << "BROKEN: " << at << ": " << b.value("kind", std::string("broken")) << "\n";
  // Lists the sealed entries whose rows disappeared before the break.
  if (b.contains("missingEntryIds")) {
    std::cout << "  sealed entries whose rows are gone before it:";
    for (const auto& id : b["missingEntryIds"]) std::cout << " " << id.get<int64_t>();
    std::cout << "\n";
  }
  PrintHeads(r);
  // The detail is prefixed with the epoch when the break names one.
  if (b.contains("epoch")) {
    std::cout << "  epoch " << b.value("epoch", 0) << ": " << b.value("detail", std::string()) << "\n";
  } else {
    std::cout << "  " << b.value("detail", std::string()) << "\n";
  }
  return 1;
}

}  // namespace

void AddVerifyCommand(CLI::App& app, Runner* runner) {
  auto opt = std::make_shared<VerifyOptions>();
  // The description repeats the exit codes, so they appear in --help and in this command's
  // generated man page.
  CLI::App* cmd = app.add_subcommand(
      "verify", "verify the seal chain of the project's logbooks (exit 0 intact, 1 broken or "
                "not verifiable with this key, 2 error, 3 intact but with a stretch where "
                "sealing was switched off)");
  cmd->add_option("--logbook", opt->logbook, "one logbook's part of the chain alone");
  cmd->add_option("--key", opt->keyFile,
                  "the verification key file (without it: consistency only, keys not checked)");
  cmd->add_option("--witness", opt->witness,
                  "a file of heads kept off the machine: the chain must extend them; after an "
                  "intact verification it holds the head verified now");
  // A flag, so it takes no value and sets json to true when present.
  cmd->add_flag("--json", opt->json, "print the report object");
  cmd->callback([runner, opt] { *runner = [opt] { return Verify(*opt); }; });
}

}  // namespace kxlog
