// nghttp2's memory for one session: the large blocks nghttp2 makes with the session go into pages
// of the session's own, which Trim gives back while the session is idle.
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "net/h2_session.h"

namespace net::detail {

// nghttp2's memory, through the session. While nghttp2 makes the session, each block of a page
// or more (its frame buffer and, in the nghttp2 of Debian 12, its table of streams) is placed in
// a region of pages of the session's own, so that Trim can give them back, all in one call;
// everything else, and whatever does not fit, is the heap's as usual.
struct H2Session::Alloc {
  // Room for a table of streams (a page) and a frame buffer (16 KiB, a frame header and a pad
  // length).
  static constexpr size_t kRegionPages = 6;
  static size_t page() {
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
  }
  static H2Session& self(void* u) { return *static_cast<H2Session*>(u); }
  static void* placed(H2Session& s, size_t n) {
    if (!s.starting_ || n < page()) return nullptr;
    PagedBlock* slot = nullptr;
    for (PagedBlock& b : s.paged_)
      if (!b.p) slot = &b;
    size_t at = (s.regionUsed_ + page() - 1) / page() * page();
    if (!slot || at + n > kRegionPages * page()) return nullptr;
    if (!s.region_) {
      void* r = nullptr;
      if (posix_memalign(&r, page(), kRegionPages * page()) != 0) return nullptr;
      s.region_ = static_cast<uint8_t*>(r);
    }
    *slot = PagedBlock{s.region_ + at, n, false};
    s.regionUsed_ = at + n;
    return slot->p;
  }
  static PagedBlock* find(H2Session& s, void* p) {
    for (PagedBlock& b : s.paged_)
      if (p && b.p == p) return &b;
    return nullptr;
  }
  // The region goes with its last block.
  static void release(H2Session& s, PagedBlock& b) {
    b = PagedBlock{};
    for (const PagedBlock& o : s.paged_)
      if (o.p) return;
    std::free(s.region_);
    s.region_ = nullptr;
    s.regionUsed_ = 0;
  }
  static void* malloc(size_t n, void* u) {
    if (void* p = placed(self(u), n)) return p;
    return std::malloc(n);
  }
  static void free(void* p, void* u) {
    if (PagedBlock* b = find(self(u), p)) return release(self(u), *b);
    std::free(p);
  }
  static void* calloc(size_t k, size_t n, void* u) {
    size_t total = 0;
    if (__builtin_mul_overflow(k, n, &total)) return nullptr;
    if (void* p = placed(self(u), total)) return std::memset(p, 0, total);
    return std::calloc(k, n);
  }
  static void* realloc(void* p, size_t n, void* u) {
    if (!p) return malloc(n, u);
    PagedBlock* b = find(self(u), p);
    if (!b) return std::realloc(p, n);
    void* q = std::malloc(n);  // out of the region: it does not grow
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(n, b->size));
    release(self(u), *b);
    return q;
  }
};

int H2Session::makeSession(nghttp2_session_callbacks* cb, nghttp2_option* opt) {
  nghttp2_mem mem{this, Alloc::malloc, Alloc::free, Alloc::calloc, Alloc::realloc};
  starting_ = true;
  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, &mem);
  starting_ = false;
  return rv;
}

namespace {

#ifdef QUILLET_TESTS
std::atomic<size_t> gTrims{0};
#endif

bool allZero(const uint8_t* p, size_t n) {
  const auto* w = reinterpret_cast<const uint64_t*>(p);  // a page
  uint64_t any = 0;
  for (size_t i = 0; i < n / 8; ++i) any |= w[i];
  return any == 0;
}

}  // namespace

void H2Session::Trim() {
  // Done once per spell of idleness, whether or not there was anything to give back: a frame
  // still queued in nghttp2 puts it off until after the next activity, not into a loop.
  if (trimmed_) return;
  trimmed_ = true;
  if (!region_ || broken_ || nghttp2_session_want_write(session_) != 0) return;
  const size_t page = Alloc::page();
  const size_t pages = Alloc::kRegionPages;
  // Which pages of the region hold nothing needed: pages no block reaches, pages of the frame
  // buffer (every frame is written there afresh and was taken: nothing in it is read again),
  // and pages of zeros, which read the same once given back.
  bool spare[Alloc::kRegionPages];
  [[maybe_unused]] bool counted = false;
  for (size_t i = 0; i < pages; ++i) {
    uint8_t* at = region_ + i * page;
    bool needed = false;
    for (const PagedBlock& b : paged_) {
      if (!b.p || b.p + b.size <= at || b.p >= at + page) continue;
      if (!b.output && !allZero(at, page)) needed = true;
    }
    spare[i] = !needed;
  }
  for (size_t i = 0; i < pages;) {
    if (!spare[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < pages && spare[j]) ++j;
    madvise(region_ + i * page, (j - i) * page, MADV_DONTNEED);
    i = j;
    counted = true;
  }
#ifdef QUILLET_TESTS
  if (counted) ++gTrims;
#endif
}

size_t H2Session::TrimsDone() {
#ifdef QUILLET_TESTS
  return gTrims.load();
#else
  return 0;
#endif
}

size_t H2Session::ResidentPagedBytes() const {
  if (!region_) return 0;
  unsigned char in[Alloc::kRegionPages];
  if (mincore(region_, Alloc::kRegionPages * Alloc::page(), in) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += (c & 1) ? Alloc::page() : 0;
  return n;
}

}  // namespace net::detail
