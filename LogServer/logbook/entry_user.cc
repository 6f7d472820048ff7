/*
 * Chooses the user and machine recorded with each logbook entry and tracks the user logged on at
 * this station. Single and Batch each try sources in a fixed order (the caller's values, the
 * tracked log-on user, the kernel's client lookup) and fall back to configured text. CheckUserName
 * cuts every chosen name at its first unprintable character and traces that cut. The tracked user
 * is shared state, read and written only with LogbookLock() held.
 */
#include "logbook/entry_user.h"

#include <cassert>

#include "config/logbook_settings.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "logbook/entry_writer.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/user_server.h"
#include "runtime/kernel_link.h"

namespace kxls {
namespace {

// Widths in UTF-16 units; the tracked log-on user keeps one unit more than an entry's user.
constexpr size_t kUserKept = 50, kMachineKept = 100, kLoggedOnKept = 101;

// CutUnits also drops a lone high surrogate left at the cut, so the result can be shorter than
// width.
std::u16string Kept(std::u16string_view s, size_t width) {
  return std::u16string(CutUnits(s, width));
}

// Rejects C0 controls (below 0x20), DEL and the C1 range 0x80..0x9F.
bool Printable(char16_t c) { return c >= 0x20 && !(c >= 0x7F && c < 0xA0); }

std::u16string FullUserName(const std::u16string& user) {
  kx::ComPtr<IKXUserServer> users = UserServer();
  if (!users) return user;
  kx::BStr in(user), full;
  // Any failure or an empty answer keeps the short name the caller gave.
  if (users->GetFullUserName(in.get(), full.Put()) != S_OK || full.view().empty()) return user;
  return Kept(full.view(), kUserKept);
}

}  // namespace

// For example 0x00001234 becomes 0x08001234, while 0x01000005 already has a top bit set and passes
// unchanged.
ULONG ClientIdentifier(ULONG cookie) {
  if (cookie & 0xFF000000u) return cookie;
  return (cookie & 0xFFFFFFu) | 0x08000000u;
}

// The kernel's user or machine name of a client; empty when unknown.
std::u16string EntryParties::ClientUser(ULONG cookie) const {
  kx::ComPtr<IKXClientInfo> info = kernel_.clientInfo();
  kx::BStr name;
  if (!info || info->LookupClientUser(ClientIdentifier(cookie), name.Put()) != S_OK) return {};
  return std::u16string(name.view());
}

std::u16string EntryParties::ClientMachine(ULONG cookie) const {
  kx::ComPtr<IKXClientInfo> info = kernel_.clientInfo();
  kx::BStr name;
  if (!info || info->LookupClientMachine(ClientIdentifier(cookie), name.Put()) != S_OK) return {};
  return std::u16string(name.view());
}

const std::u16string& EntryParties::loggedOnUser() const {
  assert(LogbookLock().HeldByThisThread());
  return loggedOnUser_;
}

void EntryParties::SetLoggedOnUser(std::u16string_view user) {
  assert(LogbookLock().HeldByThisThread());
  loggedOnUser_ = Kept(user, kLoggedOnKept);
}

std::u16string EntryParties::CheckUserName(std::u16string_view name, ULONG cookie,
                                           int position) const {
  size_t i = 0;
  while (i < name.size() && Printable(name[i])) ++i;
  // A fully printable name comes back as is and is not traced; "ab\x01c" is traced and becomes
  // "ab".
  if (i == name.size()) return std::u16string(name);
  ReportTrace("Logbook Username defekt(LOGBOOK_EVENTS:%lu (%s)) = %s, Position: %d",
              static_cast<unsigned long>(cookie & 0xFFFFFFu),
              kx::Utf16ToUtf8(ClientMachine(cookie)).c_str(),
              kx::Utf16ToUtf8(name).c_str(), position);
  return std::u16string(name.substr(0, i));
}

EntryParty EntryParties::Single(ULONG cookie, LONG category, LONG event, const VARIANT* arg) {
  assert(LogbookLock().HeldByThisThread());
  const LogbookSettings& s = settings_;
  EntryParty p;
  const bool logOn = category == kLogOnCategory && event == 1;
  const bool logOff = category == kLogOnCategory && event == 2;

  // The argument supplies user and machine only as a one-dimensional BSTR array of exactly two
  // elements, both non-null.
  SAFEARRAY* pair = arg && arg->vt == (VT_ARRAY | VT_BSTR) ? arg->parray : nullptr;
  BSTR* names = nullptr;
  VARTYPE vt = VT_EMPTY;
  bool fromArgument = false;
  if (pair && SafeArrayGetDim(pair) == 1 && SUCCEEDED(SafeArrayGetVartype(pair, &vt)) &&
      vt == VT_BSTR && pair->rgsabound[0].cElements == 2 &&
      SUCCEEDED(SafeArrayAccessData(pair, reinterpret_cast<void**>(&names)))) {
    if (names[0] && names[1]) {
      fromArgument = true;
      p.user = Kept(kx::AsView(names[0]), kUserKept);
      p.machine = Kept(kx::AsView(names[1]), kMachineKept);
    }
    SafeArrayUnaccessData(pair);
  }
  // Sources in order: the argument pair, then the tracked user with this computer's name, then the
  // kernel's client lookup; a zero cookie skips the lookup.
  if (fromArgument) {
    if (s.SingleStationUserTracking && logOn) loggedOnUser_ = Kept(p.user, kLoggedOnKept);
    if (s.SingleStationUserTracking && logOff) loggedOnUser_.clear();
    if (s.StoreFullUserName) p.user = FullUserName(p.user);
  } else if (s.SingleStationUserTracking && !loggedOnUser_.empty()) {
    p.user = CheckUserName(loggedOnUser_, cookie, 1);
    p.machine = s.ComputerName;
  } else if (cookie != 0) {
    p.user = CheckUserName(Kept(ClientUser(cookie), kUserKept), cookie, 2);
    p.machine = Kept(ClientMachine(cookie), kMachineKept);
  }

  // A plain BSTR argument on log-on names the new user and overrides the chosen user; log-off
  // clears tracking even when single-station tracking is off.
  if (logOn && arg && arg->vt == VT_BSTR) {
    loggedOnUser_ = Kept(kx::AsView(arg->bstrVal), kLoggedOnKept);
    p.user = CheckUserName(loggedOnUser_, cookie, 3);
  } else if (logOff) {
    loggedOnUser_.clear();
  }
  // Still empty after every source: the configured system user text and computer name.
  if (p.user.empty()) p.user = CheckUserName(s.SystemUserText, cookie, 4);
  if (p.machine.empty()) p.machine = s.ComputerName;
  return p;
}

EntryParty EntryParties::Batch(ULONG cookie, std::u16string_view user,
                               std::u16string_view machine) const {
  assert(LogbookLock().HeldByThisThread());
  const LogbookSettings& s = settings_;
  EntryParty p;
  // With SaveUsers off both fields stay empty and no fall-back applies.
  if (!s.SaveUsers) return p;
  std::u16string clientUser, clientMachine;
  if (cookie != 0) {
    clientUser = ClientUser(cookie);
    clientMachine = ClientMachine(cookie);
  }
  // Unlike Single, the tracked user and client user are tried only by the tracking setting, and
  // the client machine is used only without tracking.
  if (!user.empty()) {
    p.user = CheckUserName(user, cookie, 5);
  } else if (s.SingleStationUserTracking && !loggedOnUser_.empty()) {
    p.user = CheckUserName(loggedOnUser_, cookie, 6);
  } else if (!s.SingleStationUserTracking && !clientUser.empty()) {
    p.user = CheckUserName(clientUser, cookie, 7);
  } else {
    p.user = CheckUserName(s.SystemUserText, cookie, 8);
  }
  if (!machine.empty()) {
    p.machine = std::u16string(machine);
  } else if (!s.SingleStationUserTracking && !clientMachine.empty()) {
    p.machine = clientMachine;
  } else {
    p.machine = s.ComputerName;
  }
  // Cut here so all three machine sources share the same width.
  p.machine = Kept(p.machine, kMachineKept);
  return p;
}

}  // namespace kxls
