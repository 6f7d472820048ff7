// The last-file marker <project>_LogbookLF.KXY: FF FE and the name of the
// current logbook (UTF-16LE, one line), written by whichever process of the
// project began that logbook. Every process of the project follows it: a
// logbook another process began (kxlog log --new-file, a page on trigger)
// is where the next entry of this one goes too.
//
// Not thread-safe: REQUIRES the Logbook lock, like the current logbook it
// names.
#pragma once

#include <string>

#include "kx/env.h"

namespace kxls {

// The name a marker's bytes hold; empty without FF FE.
std::u16string DecodeLastFileMarker(std::string_view bytes);
std::string EncodeLastFileMarker(std::u16string_view name);

// The name in the marker file; a file without FF FE is deleted.
std::u16string ReadLastFileMarker(const std::string& path);

class LastFileMarker {
 public:
  // The name another process wrote into the marker since this process last
  // wrote or read it; empty when the marker is as this process left it, is
  // missing or names the logbook it named before. Costs one stat when
  // nothing changed: the marker is replaced whole at every write, so its
  // inode and times change.
  std::u16string TakeChange(const std::u16string& path);

  // Makes the marker name `name`: written when it holds another name, or
  // was missing when TakeChange last looked.
  void Write(const std::u16string& path, const std::u16string& name);

 private:
  // The path in the file system's encoding, converted once: both calls come
  // with every entry.
  const std::string& Native(const std::u16string& path);

  std::u16string path_;
  std::string native_;
  std::u16string name_;     // as this process last wrote or read it
  kx::Env::FileStat seen_;  // the marker's stat then; inode 0: missing
};

}  // namespace kxls
