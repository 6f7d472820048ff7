// The stamps of the index's ranges beside the index file, in
// "<index file>.stamps": one record per index record in the same order, so
// that a process that starts does not read every logbook again:
//   "KXSTAMP1", then the device, inode and record count of the index file
//   they belong to (little-endian u64), then per record inode, size,
//   modification and change time (ns), the log's size and modification time.
// A stamps file that does not belong to the index file beside it is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_stamp.h"

namespace kxls {

inline constexpr size_t kStampHeaderBytes = 32;
inline constexpr size_t kStampRecordBytes = 48;

struct StampFileHeader {
  uint64_t indexDevice = 0;
  uint64_t indexInode = 0;
  uint64_t count = 0;
};

std::string EncodeStampRecord(const StoreStamp& stamp);
std::string EncodeStampFile(const StampFileHeader& header, const std::vector<StoreStamp>& stamps);
// False when the bytes are not a stamps file or their count does not match.
bool DecodeStampFile(std::string_view bytes, StampFileHeader* header,
                     std::vector<StoreStamp>* stamps);
bool DecodeStampHeader(std::string_view bytes, StampFileHeader* header);

}  // namespace kxls
