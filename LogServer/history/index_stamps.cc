/*
 * Turns logbook store stamps into bytes and back, as single records and as a stamp file. A stamp
 * file is an eight-byte magic, then three unsigned 64-bit words (index device, index inode, record
 * count), then one record per stamp. All words are little-endian, and a record is six of them.
 * Decoding checks the magic, then requires the body to be whole records whose number equals the
 * stored count.
 */
#include "history/index_stamps.h"

namespace kxls {
namespace {

constexpr std::string_view kMagic = "KXSTAMP1";

// Least significant byte first: 0x0102 is written as 02 01 followed by six zero bytes.
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads eight bytes from p with no bounds check, so the caller must make sure they exist; going
// from byte 7 down leaves byte 0 in the lowest bits.
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

std::string EncodeStampRecord(const StoreStamp& s) {
  std::string out;
  out.reserve(kStampRecordBytes);
  PutU64(&out, s.inode);
  PutU64(&out, s.size);
  // The cast keeps the bit pattern, so a negative time comes back unchanged through the decoder's
  // cast back to int64_t.
  PutU64(&out, static_cast<uint64_t>(s.mtimeNanos));
  PutU64(&out, static_cast<uint64_t>(s.ctimeNanos));
  PutU64(&out, s.walSize);
  PutU64(&out, static_cast<uint64_t>(s.walMtimeNanos));
  return out;
}

std::string EncodeStampFile(const StampFileHeader& header, const std::vector<StoreStamp>& stamps) {
  std::string out(kMagic);
  out.reserve(kStampHeaderBytes + stamps.size() * kStampRecordBytes);
  PutU64(&out, header.indexDevice);
  PutU64(&out, header.indexInode);
  PutU64(&out, header.count);
  for (const StoreStamp& s : stamps) out += EncodeStampRecord(s);
  return out;
}

bool DecodeStampHeader(std::string_view bytes, StampFileHeader* header) {
  // Too short or a wrong magic gives false and leaves *header as it was.
  if (bytes.size() < kStampHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic) return false;
  header->indexDevice = GetU64(bytes.data() + 8);
  header->indexInode = GetU64(bytes.data() + 16);
  header->count = GetU64(bytes.data() + 24);
  return true;
}

bool DecodeStampFile(std::string_view bytes, StampFileHeader* header,
                     std::vector<StoreStamp>* stamps) {
  // Cleared first, so a failed decode leaves no stamps behind.
  stamps->clear();
  if (!DecodeStampHeader(bytes, header)) return false;
  // The header check has already made bytes.size() at least kStampHeaderBytes, so the subtraction
  // cannot wrap; a stray byte fails the remainder test, and a count that disagrees fails the
  // first.
  if ((bytes.size() - kStampHeaderBytes) / kStampRecordBytes != header->count ||
      (bytes.size() - kStampHeaderBytes) % kStampRecordBytes != 0) {
    return false;
  }
  for (size_t pos = kStampHeaderBytes; pos < bytes.size(); pos += kStampRecordBytes) {
    const char* r = bytes.data() + pos;
    StoreStamp s;
    s.inode = GetU64(r);
    s.size = GetU64(r + 8);
    s.mtimeNanos = static_cast<int64_t>(GetU64(r + 16));
    s.ctimeNanos = static_cast<int64_t>(GetU64(r + 24));
    s.walSize = GetU64(r + 32);
    s.walMtimeNanos = static_cast<int64_t>(GetU64(r + 40));
    stamps->push_back(s);
  }
  return true;
}

}  // namespace kxls
