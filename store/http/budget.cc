#include "http/budget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "http/freer.h"

namespace http::detail {

namespace {

// Once the held bytes have passed the first figure, the memory they took is
// handed back to the system when they fall below the second.
constexpr uint64_t kTrimAbove = 32 << 20;
constexpr uint64_t kTrimBelow = 4 << 20;
// An input buffer keeps no more than this beyond what it holds.
constexpr size_t kSpareInput = 1024;
// Buffers from this size up go to the freer when let go of: freeing one
// may hand the top of the heap back to the system, or unmap it.
constexpr size_t kLargeBuffer = 64 << 10;
// A connection that holds more than this may not take the last eighth of
// the budget, which is kept for the small requests that most clients make:
// a crowd of large heads or bodies leaves room for them.
constexpr uint64_t kSmallHold = 64 << 10;

}  // namespace

bool Budget::Hold(Conn& c, uint64_t want) {
  if (want > c.held) {
    uint64_t add = want - c.held;
    uint64_t now = total_.fetch_add(add) + add;
    if (now > (want > kSmallHold ? max_ - max_ / 8 : max_)) {
      total_ -= add;
      return false;
    }
    if (now > kTrimAbove) trimDue_ = true;
  } else if (want < c.held) {
    uint64_t now = total_.fetch_sub(c.held - want) - (c.held - want);
    // A burst of large requests is over: what it took goes back to the
    // system rather than stay with the process; once more when the last
    // of them has gone.
    if (now < kTrimBelow && trimDue_.exchange(false)) {
      Trim();
      if (now > 0) trimAgain_ = true;
    } else if (now == 0 && trimAgain_.exchange(false)) {
      Trim();
    }
  }
  c.held = want;
  return true;
}

void Budget::Trim() {
  if (freer_ != nullptr) {
    freer_->Trim();
  } else {
    ::malloc_trim(0);
  }
}

void Budget::Drop(std::string& s) {
  std::string gone;
  gone.swap(s);
  if (freer_ != nullptr && gone.capacity() >= kLargeBuffer) freer_->Free(std::move(gone));
}

void Budget::Fit(std::string& s) {
  std::string kept(s);
  kept.swap(s);
  Drop(kept);
}

void Budget::Drop(Pages& p) {
  if (!p.mapped()) return;
  if (freer_ != nullptr) {
    freer_->Free(std::move(p));
  } else {
    p.Free();
  }
}

// What a string holds beyond itself (a short one holds nothing).
static uint64_t Outside(const std::string& s) {
  static const size_t inside = std::string().capacity();
  return s.capacity() > inside ? s.capacity() : 0;
}

uint64_t Holding(const Conn& c) { return Outside(c.in) + c.request + c.body.reserved(); }

uint64_t RequestCopy(const Conn& c) {
  constexpr uint64_t kEntry = 128;
  // A form body's values take the room the body keeps counted: the body
  // is let go as soon as they are made.
  return c.head.size() + (c.fields.size() + c.values) * kEntry + 3 * c.target.size();
}

bool GrowInput(Budget& b, Conn& c, size_t need, size_t most) {
  std::string& in = c.in;
  if (need <= in.capacity()) return true;
  size_t cap = std::max({need, in.capacity() * 2, size_t{256}});
  if (cap > most) cap = std::max(need, most);
  if (!b.Hold(c, c.request + c.body.reserved() + Outside(in) + cap)) return false;
  std::string bigger;
  bigger.reserve(cap);
  bigger.append(in);
  in.swap(bigger);
  b.Drop(bigger);
  (void)b.Hold(c, Holding(c));
  return true;
}

bool HoldBody(Budget& b, Conn& c, size_t n) {
  if (n <= c.body.reserved()) return true;
  if (!b.Hold(c, Outside(c.in) + c.request + n)) return false;
  bool ok = c.body.Reserve(n);
  (void)b.Hold(c, Holding(c));
  return ok;
}

void ShrinkInput(Budget& b, Conn& c) {
  if (c.pos > 0) {
    c.in.erase(0, c.pos);
    c.lineStart -= std::min(c.lineStart, c.pos);
    c.searched -= std::min(c.searched, c.pos);
    c.start -= std::min(c.start, c.pos);
    c.pos = 0;
  }
  if (c.in.empty()) {
    b.Drop(c.in);
  } else if (c.in.capacity() > c.in.size() + kSpareInput) {
    b.Fit(c.in);
  }
  (void)b.Hold(c, Holding(c));
}

void ReleaseRequest(Budget& b, Conn& c) {
  b.Drop(c.body);
  b.Drop(c.head);
  std::vector<Conn::Field>().swap(c.fields);
  std::string().swap(c.line);
  c.request = 0;
  c.form = false;
  (void)b.Hold(c, Holding(c));
}

}  // namespace http::detail
