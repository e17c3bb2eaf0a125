// The read buffer of an HTTP/1.1 connection and the blocks it reads request heads into: each
// I/O thread keeps a few of those blocks for its next requests.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

namespace net::detail {

// The first read of a request; a whole head of usual size arrives in it.
inline constexpr size_t kHeadRead = 4096;

// The first read of every request takes a block of kHeadRead bytes, given back once the
// connection falls idle. Each thread keeps a few of them for its next requests instead of
// returning each one to the heap and taking it again a moment later.
class HeadBlocks {
 public:
  ~HeadBlocks() {
    while (n_ > 0) std::allocator<char>().deallocate(static_cast<char*>(blocks_[--n_]), kHeadRead);
  }
  // The calling thread's blocks.
  static HeadBlocks& Mine() {
    thread_local HeadBlocks b;
    return b;
  }
  // A kept block, or null.
  void* Take() { return n_ > 0 ? blocks_[--n_] : nullptr; }
  // Keeps block p for a later Take; false when enough are kept already.
  bool Keep(void* p) {
    if (n_ == kKept) return false;
    blocks_[n_++] = p;
    return true;
  }

 private:
  static constexpr size_t kKept = 32;
  void* blocks_[kKept];
  size_t n_ = 0;
};

// Allocates blocks of kHeadRead bytes through the thread's HeadBlocks, anything else from the heap.
template <class T>
struct HeadBlockAlloc {
  using value_type = T;
  HeadBlockAlloc() = default;
  template <class U>
  HeadBlockAlloc(const HeadBlockAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kHeadRead)
      if (void* p = HeadBlocks::Mine().Take()) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kHeadRead && HeadBlocks::Mine().Keep(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const HeadBlockAlloc&, const HeadBlockAlloc&) { return true; }
};

// What a connection has received and not yet taken; released (shrink_to_fit) while idle.
using ReadBuffer = boost::beast::basic_flat_buffer<HeadBlockAlloc<char>>;

// The received bytes as text.
inline std::string_view View(const ReadBuffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

}  // namespace net::detail
