// The head of a seal chain as text, for a witness file an auditor keeps off
// the machine (`kxlog verify --witness`) and for what kxlogd serves of the
// chain's head. One head a line:
//
//   "kxseal-head-v1 epoch=<e> records=<n> seal=<64 hex digits>"
//
// e is the chain's open epoch at the head, n the records sealed in it up to
// the head, and the seal the chain's last one there. Further "key=value"
// fields after these are ignored (a later version may add some); blank
// lines and lines that begin with '#' are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx/status.h"
#include "seal/seal_chain.h"

namespace kxls::seal {

struct WitnessHead {
  uint64_t epoch = 0;
  int64_t records = 0;
  Seal seal{};
  int line = 0;  // where it stood in the text (from 1), when decoded
};

// A seal as 64 lower-case hex digits.
std::string SealHex(const Seal& seal);
// The head's line, without a line end.
std::string EncodeWitnessHead(const WitnessHead& head);
// Every head in text; InvalidArgument naming the line that is no head.
kx::Status DecodeWitness(std::string_view text, std::vector<WitnessHead>* heads);

}  // namespace kxls::seal
