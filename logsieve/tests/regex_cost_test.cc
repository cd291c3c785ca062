// What a filter's regular expressions cost: the bytes a compiled filter holds
// beside what the regex engine needs for one compiled form of its pattern.
// Every allocation of this program is counted, so it runs on its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "logsieve/logsieve.h"

namespace {
std::atomic<long long> liveBytes{0};
}

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  liveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const char* const kPattern = ".{1000}.{1000}.{1000}";

// The bytes held by what `make` returns, until `release` frees it.
template <typename Make, typename Release>
long long heldBy(Make make, Release release) {
  long long before = liveBytes;
  auto thing = make();
  long long held = liveBytes - before;
  release(thing);
  return held;
}

TEST(RegexCost, APatternHoldsOneCompiledForm) {
  long long engine = heldBy(
      [] {
        re2::RE2::Options opts;
        opts.set_posix_syntax(true);
        opts.set_longest_match(true);
        opts.set_log_errors(false);
        opts.set_max_mem(8 << 20);
        return new re2::RE2(kPattern, opts);
      },
      [](re2::RE2* re) { delete re; });
  ASSERT_GT(engine, 100 * 1024) << "the pattern is expected to compile into a large program";

  char error[QM_ERROR_BUFFER_SIZE];
  const std::string text = std::string("x ~ /") + kPattern + "/";
  long long filter = heldBy([&] { return qm_filter_compile(text.c_str(), error); }, qm_filter_free);
  EXPECT_LT(filter, engine + engine / 4) << "the engine alone holds " << engine << " bytes";
}

}  // namespace
