// Who wrote an entry and from which machine: the rules that choose user and
// machine from the caller's argument, the logged-on user, the kernel's
// client information and the fall-backs.
#pragma once

#include <string>
#include <string_view>

#include "kx/types.h"

namespace kxls {

class KernelLink;
struct LogbookSettings;

// The category whose events 1 and 2 are log-on and log-off.
inline constexpr LONG kLogOnCategory = 60;

struct EntryParty {
  std::u16string user;
  std::u16string machine;
};

// The kernel's identifier of a client cookie: the cookie itself when any of
// its top 8 bits is set, else its low 24 bits with bit 27 set.
ULONG ClientIdentifier(ULONG cookie);

// The parties of the server's entries, and the user logged on at this
// station (single-station tracking), which log-on and log-off entries set.
class EntryParties {
 public:
  // Both outlive the object: the server's settings and kernel link.
  EntryParties(const LogbookSettings& settings, KernelLink& kernel)
      : settings_(settings), kernel_(kernel) {}
  EntryParties(const EntryParties&) = delete;
  EntryParties& operator=(const EntryParties&) = delete;

  // The user cut before its first character that is not printable; the
  // cut is traced with the position code of the rule that chose the name.
  std::u16string CheckUserName(std::u16string_view name, ULONG cookie, int position) const;

  // User and machine of a single entry (Log), including the log-on
  // tracking of category 60. REQUIRES: LogbookLock() held.
  EntryParty Single(ULONG cookie, LONG category, LONG event, const VARIANT* arg);

  // User and machine of a batch (MultiLog) from the batch's own user and
  // machine, the logged-on user and the client. REQUIRES: LogbookLock() held.
  EntryParty Batch(ULONG cookie, std::u16string_view user, std::u16string_view machine) const;

  // The user of the last log-on entry; empty when none is logged on.
  // REQUIRES: LogbookLock() held.
  const std::u16string& loggedOnUser() const;
  void SetLoggedOnUser(std::u16string_view user);

 private:
  std::u16string ClientUser(ULONG cookie) const;
  std::u16string ClientMachine(ULONG cookie) const;

  const LogbookSettings& settings_;
  KernelLink& kernel_;
  std::u16string loggedOnUser_;  // at most 101 units; guarded by the Logbook lock
};

}  // namespace kxls
