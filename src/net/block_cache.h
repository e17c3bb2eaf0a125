// Blocks of one size that each I/O thread keeps a few of for its connections' next reads,
// rather than return each one to the heap and take it again a moment later.
#pragma once

#include <cstddef>
#include <new>

namespace net::detail {

// Blocks of Size bytes, up to Kept of them per thread.
template <size_t Size, size_t Kept>
class BlockCache {
 public:
  // A block: one the thread kept, else a new one; null when there is no memory.
  static void* Take() noexcept {
    if (!gone_ && cache_.n > 0) return cache_.blocks[--cache_.n];
    return ::operator new(Size, std::nothrow);
  }
  // Gives back a block from Take (or null), for the thread's next Take or to the heap.
  static void Give(void* p) noexcept {
    if (!p) return;
    if (!gone_ && cache_.n < Kept) {
      cache_.blocks[cache_.n++] = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Cache {
    ~Cache() {
      while (n > 0) ::operator delete(blocks[--n]);
      gone_ = true;
    }
    void* blocks[Kept];
    size_t n = 0;
  };
  // Set once the thread's cache is gone (at the thread's exit): a block given back after that,
  // by a connection freed late, is simply freed.
  static thread_local inline bool gone_ = false;
  static thread_local inline Cache cache_;
};

}  // namespace net::detail
