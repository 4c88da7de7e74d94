// A source over bytes in memory.
#include <algorithm>
#include <cstring>

#include "codec/common.h"

namespace {
size_t read_memory(void* user, uint8_t* p, size_t n) {
  auto& in = *static_cast<MemoryInput*>(user);
  n = std::min(n, in.left);
  // An empty input may have a null p, which memcpy forbids even for 0 bytes.
  if (n != 0) std::memcpy(p, in.p, n);
  in.p += n;
  in.left -= n;
  return n;
}
}  // namespace

// Keeps a pointer to `in`, which must outlive the source; reads consume it.
ByteSource memory_source(MemoryInput& in) { return ByteSource{read_memory, &in}; }
