#include "store/store_stamp.h"

#include "kx/env.h"

namespace kxls {
namespace {

constexpr int64_t kSettleMicros = 2'000'000;

}  // namespace

StoreStamp TakeStoreStamp(const std::string& path, bool withLog) {
  StoreStamp stamp;
  kx::Env* env = kx::Env::Default();
  kx::Env::FileStat st;
  if (!env->Stat(path, &st).ok()) return stamp;
  stamp.inode = st.inode;
  stamp.size = st.size;
  stamp.mtimeNanos = st.mtimeNanos;
  stamp.ctimeNanos = st.ctimeNanos;
  // An empty log holds nothing: readers leave one behind (a read-only
  // connection cannot remove it), which must not count as a change.
  if (withLog && env->Stat(path + "-wal", &st).ok() && st.size > 0) {
    stamp.walSize = st.size;
    stamp.walMtimeNanos = st.mtimeNanos;
  }
  return stamp;
}

bool StampSettled(const StoreStamp& stamp, int64_t nowMicros) {
  if (!stamp.known()) return false;
  int64_t newest = stamp.mtimeNanos;
  if (stamp.ctimeNanos > newest) newest = stamp.ctimeNanos;
  if (stamp.walMtimeNanos > newest) newest = stamp.walMtimeNanos;
  const int64_t newestMicros = newest / 1000;
  return newestMicros <= nowMicros && nowMicros - newestMicros >= kSettleMicros;
}

}  // namespace kxls
