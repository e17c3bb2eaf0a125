// The read buffer of an HTTP/1.1 connection, whose first read of each request takes a block of
// its thread's (block_cache.h), given back once the connection falls idle.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

#include "net/block_cache.h"

namespace net::detail {

// The first read of a request; a whole head of usual size arrives in it.
inline constexpr size_t kHeadRead = 4096;

// Blocks of kHeadRead bytes come from the thread's cache, anything else from the heap.
template <class T>
struct HeadBlockAlloc {
  using Blocks = BlockCache<kHeadRead, 32>;
  using value_type = T;
  HeadBlockAlloc() = default;
  template <class U>
  HeadBlockAlloc(const HeadBlockAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) != kHeadRead) return std::allocator<T>().allocate(n);
    if (void* p = Blocks::Take()) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kHeadRead) return Blocks::Give(p);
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
