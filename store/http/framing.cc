/*
 * Takes HTTP/1.x requests out of a connection's input and tells the caller by a Step what comes
 * next: wait for more, go on to the body, dispatch, refuse or close. Begin sets the marks,
 * TakeHead finds the head's end and checks the head through TakeRequest and TakeFraming, and
 * TakeBody then consumes the body by its length or its chunks. Progress is kept in Conn, so that a
 * call can stop where the input ends and the next one resumes there. DropHead goes on measuring a
 * head whose bytes are no longer kept, so that it can still be refused at its end.
 */
#include "http/framing.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"
#include "http/text.h"

namespace http::detail {

namespace {

// Bounds a chunk-size line together with its extensions, since it is gathered in `line` until its
// newline comes.
constexpr size_t kChunkLineMax = 4096;
Step Refusal(int status, std::string text) { return Step{Step::Kind::Refuse, status, std::move(text)}; }
Step StepOf(Step::Kind k) { return Step{k, 0, {}}; }

// 0, or the status that refuses the request line. An absolute target
// ("http://host/path?query") is taken as its path and query.
int ParseRequestLine(std::string_view l, Conn& c) {
  size_t sp1 = l.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  std::string_view method = l.substr(0, sp1);
  if (!IsToken(method)) return 400;
  // Known from here on, so that a refusal of HEAD carries no body.
  c.method = method;
  size_t sp2 = l.find(' ', sp1 + 1);
  // Exactly two spaces split the line; a third one anywhere refuses it.
  if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view target = l.substr(sp1 + 1, sp2 - sp1 - 1), version = l.substr(sp2 + 1);
  if (target.empty()) return 400;
  for (char ch : target) {
    auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  // A version of the right shape, such as HTTP/2.0, gets 505, and anything else in its place 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    bool shaped = version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(version[5]) &&
                  version[6] == '.' && std::isdigit(version[7]);
    return shaped ? 505 : 400;
  }
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // Compared by case: "get" is not GET and is answered 501.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return 501;
  std::string origin;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && base::EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t path = rest.find_first_of("/?");
      if (path == 0) return 400;  // no host
      rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
      origin = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
      break;
    }
  }
  // An absolute target leaves at least "/" in `origin`, so an empty one means that the target is
  // used as it came.
  c.target = origin.empty() ? std::string(target) : origin;
  c.version = version;
  return 0;
}

}  // namespace

// Starts the next head at `pos`, so that input already there behind the last request is kept.
// `method` is cleared because IsHead would otherwise answer for the last request.
void Framing::Begin(Conn& c, Clock::time_point now) const {
  c.state = Conn::State::Head;
  c.headDeadline = now + limits_.headTimeout;
  c.readDeadline = now + limits_.readTimeout;
  c.lineStart = c.searched = c.start = c.pos;
  c.lines = 0;
  c.dropping = false;
  c.method.clear();
}

// The first call measures what the input held of the head and then lets it go; `more`, the bytes
// that follow, is only counted. The answer is 431 once the size or the line limit is passed, or
// 503 at the head's empty line.
Step Framing::DropHead(Conn& c, std::string_view more) const {
  if (!c.dropping) {
    c.dropping = true;
    // Known now, as the input goes: a refusal of HEAD carries no body.
    if (c.method.empty() && IsHead(c)) c.method = "HEAD";
    c.dropped = c.in.size() - c.start;
    c.droppedLine = c.in.size() - c.lineStart;
    // Remembers a line that is so far a lone CR, so that the empty line is still known when its
    // "\r" and its "\n" come in separate pieces.
    c.droppedCR = c.droppedLine == 1 && c.in.back() == '\r';
    budget_.Drop(c.in);
    c.pos = c.start = c.lineStart = c.searched = 0;
    (void)budget_.Hold(c, Holding(c));
  }
  while (!more.empty()) {
    size_t nl = more.find('\n');
    size_t take = nl == std::string_view::npos ? more.size() : nl;
    if (take > 0) {
      c.droppedCR = c.droppedLine == 0 && take == 1 && more[0] == '\r';
      c.droppedLine += take;
    }
    c.dropped += take + (nl == std::string_view::npos ? 0 : 1);
    if (c.dropped > limits_.headMax) return Refusal(431, "Request Header Fields Too Large");
    if (nl == std::string_view::npos) break;
    if (c.droppedLine == 0 || (c.droppedLine == 1 && c.droppedCR)) {
      return Refusal(503, "Service Unavailable: too many request heads in memory");
    }
    // The one added is for the request line: with a limit of 2, it and two headers pass and a
    // fourth line is refused. The empty line has returned above and is not counted.
    if (++c.lines > limits_.headLinesMax + 1) {
      return Refusal(431, fmt::format("Request Header Fields Too Large: more than {} header lines",
                                      limits_.headLinesMax));
    }
    c.droppedLine = 0;
    c.droppedCR = false;
    more.remove_prefix(nl + 1);
  }
  return StepOf(Step::Kind::More);
}

// Until the request line has been parsed this goes by the first five bytes at `start`; fewer than
// five do not match. The state is checked so that body bytes are not read as a method.
bool Framing::IsHead(const Conn& c) {
  if (!c.method.empty()) return c.method == "HEAD";
  return c.state == Conn::State::Head && c.start < c.in.size() && c.in.compare(c.start, 5, "HEAD ") == 0;
}

Step Framing::TakeHead(Conn& c) const {
  std::string& in = c.in;
  // Empty lines before the request line are skipped, but only while no line has been counted:
  // after that an empty line ends the head.
  if (c.lines == 0) {
    for (;;) {
      if (c.pos < in.size() && in[c.pos] == '\n') {
        c.pos++;
      } else if (c.pos + 1 < in.size() && in[c.pos] == '\r' && in[c.pos + 1] == '\n') {
        c.pos += 2;
      } else {
        break;
      }
    }
    // A lone "\r" at the end may be half of an empty line, so it waits for its next byte.
    if (c.pos == in.size() || (c.pos + 1 == in.size() && in[c.pos] == '\r')) {
      ShrinkInput(budget_, c);
      c.lineStart = c.searched = c.start = c.pos;
      return StepOf(Step::Kind::More);
    }
    c.start = c.pos;
    // An earlier call may have searched beyond `pos`, and that progress is kept; marks that lie
    // before the skipped lines are brought up to `pos`.
    c.lineStart = std::max(c.lineStart, c.pos);
    c.searched = std::max(c.searched, c.lineStart);
  }
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    size_t nl = in.find('\n', c.searched);
    if (nl == std::string::npos) {
      // The next call looks only at bytes that are new, so that a head coming in small pieces is
      // not scanned from its start each time.
      c.searched = in.size();
      break;
    }
    size_t len = nl - c.lineStart;
    bool empty = len == 0 || (len == 1 && in[c.lineStart] == '\r');
    c.lineStart = c.searched = nl + 1;
    if (empty) {
      end = nl + 1;
    } else if (++c.lines > limits_.headLinesMax + 1) {
      return Refusal(431, fmt::format("Request Header Fields Too Large: more than {} header lines",
                                      limits_.headLinesMax));
    }
  }
  // An unfinished head is measured by all that has come of it, so that one without an end is
  // refused too and does not grow on.
  size_t size = (end == std::string::npos ? in.size() : end) - c.pos;
  if (size > limits_.headMax) return Refusal(431, "Request Header Fields Too Large");
  if (end == std::string::npos) return StepOf(Step::Kind::More);
  if (c.pos == 0 && end == in.size()) {
    // The head is all the input holds (the usual case): taken as it is,
    // not copied.
    c.head.swap(in);
    budget_.Drop(in);
    c.pos = 0;
    // The input grew by doubling; the head keeps its own size.
    if (c.head.capacity() > c.head.size() + c.head.size() / 4 + 4096) budget_.Fit(c.head);
  } else {
    // Bytes follow the head, or skipped lines precede it: the head is copied out, and what follows
    // stays in the input as body or next request.
    c.head.assign(in, c.pos, end - c.pos);
    c.pos = end;
    ShrinkInput(budget_, c);
  }
  return TakeRequest(c);
}

// Checks the head just taken and sets out to take its body.
Step Framing::TakeRequest(Conn& c) const {
  std::string_view head(c.head);
  bool first = true;
  size_t at = 0;
  c.fields.clear();
  while (at < head.size()) {
    // TakeHead cuts the head just after a newline, so one is found here each time. Without it `nl
    // + 1` would wrap around to 0 and the loop would start over.
    size_t nl = head.find('\n', at);
    std::string_view l = head.substr(at, nl - at);
    size_t lineAt = at;
    at = nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    // The CR of the line's end is already off; one inside the line could be read as a line end by
    // another reader.
    if (l.find('\r') != std::string_view::npos) return Refusal(400, "Bad Request");
    if (first) {
      first = false;
      if (int status = ParseRequestLine(l, c); status != 0) return Refusal(status, Reason(status));
      continue;
    }
    // A folded line continues the header before it; folding is obsolete
    // and a way to hide a header from one reader and not another.
    if (base::IsBlank(l[0])) return Refusal(400, "Bad Request: folded header line");
    size_t colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos || !IsToken(l.substr(0, colon))) {
      return Refusal(400, "Bad Request: malformed header line");
    }
    std::string_view rest = l.substr(colon + 1);
    std::string_view value = base::TrimBlanks(rest);
    for (char ch : value) {
      auto u = static_cast<unsigned char>(ch);
      if ((u < 0x20 && ch != '\t') || u == 0x7f) return Refusal(400, "Bad Request: control byte in a header");
    }
    // An empty value is given the line's offset, so that nothing rests on where its empty view
    // points.
    size_t valueAt = value.empty() ? lineAt : static_cast<size_t>(value.data() - head.data());
    // Offsets, not views, are kept: "Host:  a" on the line at 16 gives 16, a name of 4 bytes, and
    // a value at 23 of 1 byte.
    c.fields.push_back({static_cast<uint32_t>(lineAt), static_cast<uint32_t>(colon),
                        static_cast<uint32_t>(valueAt), static_cast<uint32_t>(value.size())});
  }
  // The request counts as busy from here on, even if the budget or its framing then refuses it;
  // `counted` records that on the connection.
  c.counted = true;
  busy_++;
  // The head is held until the request ends (and the request a worker makes
  // of it is counted when it is made).
  size_t q = c.target.find('?');
  // The count starts with the query and goes on through a form body, so `valuesMax` bounds the two
  // together.
  c.values = q == std::string::npos ? 0 : CountValues(std::string_view(c.target).substr(q + 1));
  c.request = c.head.capacity() + c.fields.capacity() * sizeof(Conn::Field) + c.target.capacity();
  if (!budget_.Hold(c, Holding(c))) {
    c.request = 0;
    return Refusal(503, "Service Unavailable: too many request heads in memory");
  }
  return TakeFraming(c);
}

// How the body is framed: one length, or chunks, or none.
Step Framing::TakeFraming(Conn& c) const {
  std::optional<uint64_t> length;
  bool expect = false;
  std::vector<std::string> codings;
  // The connection may have carried another request before, whose flags must not reach this one.
  c.closing = c.keepAlive = c.form = c.chunked = false;
  for (const auto& f : c.fields) {
    std::string_view name = c.Name(f), value = c.Value(f);
    if (base::EqualFold(name, "Content-Length")) {
      bool any = false;
      for (std::string_view v : SplitList(value)) {
        auto n = ParseLength(v);
        if (!n) return Refusal(400, "Bad Request: malformed Content-Length");
        // Repeated lengths pass when they agree: "5, 5" is 5, and "5, 6" is refused.
        if (length && *length != *n) return Refusal(400, "Bad Request: conflicting Content-Length");
        length = n;
        any = true;
      }
      if (!any) return Refusal(400, "Bad Request: malformed Content-Length");
    } else if (base::EqualFold(name, "Transfer-Encoding")) {
      size_t before = codings.size();
      for (std::string_view v : SplitList(value)) codings.push_back(base::Lower(v));
      if (codings.size() == before) return Refusal(400, "Bad Request: malformed Transfer-Encoding");
    } else if (base::EqualFold(name, "Connection")) {
      for (std::string_view v : SplitList(value)) {
        c.closing |= base::EqualFold(v, "close");
        c.keepAlive |= base::EqualFold(v, "keep-alive");
      }
    } else if (base::EqualFold(name, "Content-Type")) {
      if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
        // Parameters are cut off first, so a form type followed by "; charset=utf-8" is still a
        // form.
        std::string_view media = base::TrimBlanks(value.substr(0, value.find(';')));
        c.form = base::EqualFold(media, "application/x-www-form-urlencoded");
      }
    } else if (base::EqualFold(name, "Expect")) {
      expect = base::EqualFold(value, "100-continue");
    }
  }
  if (!codings.empty()) {
    // With both, readers could differ on where the body ends, and so on where the next request
    // begins.
    if (length) return Refusal(400, "Bad Request: Transfer-Encoding with Content-Length");
    if (c.version == "HTTP/1.0") return Refusal(400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    if (codings.size() != 1 || codings[0] != "chunked") {
      return Refusal(501, "Not Implemented: Transfer-Encoding " + JoinList(codings));
    }
    c.chunked = true;
  }
  // Refused on the declared length, before the body is waited for; a chunked body is measured as
  // its chunks declare themselves.
  if (length && *length > limits_.bodyMax) return Refusal(413, "Payload Too Large");

  c.pairOpen = false;
  if (c.values > limits_.valuesMax) return TooManyValues();

  bool body = c.chunked || (length && *length > 0);
  if (!body) {
    c.form = false;
    return StepOf(Step::Kind::Dispatch);
  }
  if (c.chunked) {
    c.chunk = Conn::Chunk::Size;
    c.total = 0;
    c.trailers = c.lineLength = 0;
    c.lineEndsInCR = false;
    c.line.clear();
  } else {
    // Held before the client is asked for it.
    if (c.form && !HoldBody(budget_, c, static_cast<size_t>(*length))) {
      return Refusal(503, "Service Unavailable: too many request bodies in memory");
    }
    c.left = *length;
  }
  if (expect && c.version == "HTTP/1.1") {
    // Sent only when it goes out at once: a client that does not take
    // it sends its body after a wait of its own.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Part of the interim response would garble the response that follows, so the connection
    // closes. When nothing went out, the request simply goes on.
    if (n > 0 && static_cast<size_t>(n) != kContinue.size()) return StepOf(Step::Kind::Close);
  }
  c.state = Conn::State::Body;
  return StepOf(Step::Kind::Next);
}

Step Framing::TooManyValues() const {
  return Refusal(400, fmt::format("Bad Request: more than {} values", limits_.valuesMax));
}

// Keeps `n` bytes of the input at `pos` as form body.
Step Framing::KeepForm(Conn& c, size_t pos, size_t n) const {
  std::string_view d(c.in.data() + pos, n);
  while (!d.empty()) {
    // `pairOpen` carries a pair without its `&` over to the next piece. "a=1&&b=2" counts one at
    // the first `&`, nothing for the empty pair, and leaves the last open for EndBody.
    size_t amp = d.find('&');
    if (amp != 0) c.pairOpen = true;
    if (amp == std::string_view::npos) break;
    if (c.pairOpen) c.values++;
    c.pairOpen = false;
    d.remove_prefix(amp + 1);
  }
  // The open pair counts too, so the refusal comes before the bytes are kept.
  if (c.values + (c.pairOpen ? 1 : 0) > limits_.valuesMax) return TooManyValues();
  c.body.Append(c.in.data() + pos, n);
  return StepOf(Step::Kind::Next);
}

// A plain body only runs `left` down to 0. A chunked one goes through states: for
// "5\r\nhello\r\n0\r\n\r\n", Size reads 5, Data takes five bytes, DataEnd the line end, Size reads
// 0, and the empty line in Trailer ends the body.
Step Framing::TakeBody(Conn& c) const {
  std::string& in = c.in;
  Step step = StepOf(Step::Kind::More);
  while (c.state == Conn::State::Body) {
    if (!c.chunked || c.chunk == Conn::Chunk::Data) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(c.left, in.size() - c.pos));
      // Only a form's bytes are kept here; those of other bodies are just passed over.
      if (take > 0 && c.form) {
        if (Step s = KeepForm(c, c.pos, take); s.kind != Step::Kind::Next) return s;
      }
      c.pos += take;
      c.left -= take;
      if (c.left > 0) break;
      if (!c.chunked) return EndBody(c);
      c.chunk = Conn::Chunk::DataEnd;
      continue;
    }
    if (c.chunk == Conn::Chunk::Trailer) {
      // Trailer fields, up to the empty line, are dropped; they count
      // against the head.
      size_t nl = in.find('\n', c.pos);
      size_t have = (nl == std::string::npos ? in.size() : nl) - c.pos;
      // When only the newline is new, what was noted of the line before must stand: "\r" and then
      // "\n" is still an empty line.
      if (have > 0) {
        c.lineLength += have;
        c.lineEndsInCR = in[c.pos + have - 1] == '\r';
      }
      c.pos += have;
      if (nl == std::string::npos) break;
      c.pos++;
      size_t length = c.lineLength - (c.lineEndsInCR ? 1 : 0);
      c.lineLength = 0;
      c.lineEndsInCR = false;
      if (length == 0) return EndBody(c);
      c.trailers += length;
      if (c.trailers > limits_.headMax) return Refusal(431, "Request Header Fields Too Large");
      continue;
    }
    // A chunk-size line, or the line end after a chunk's data.
    size_t max = c.chunk == Conn::Chunk::Size ? kChunkLineMax : 1;
    size_t nl = in.find('\n', c.pos);
    size_t have = (nl == std::string::npos ? in.size() : nl) - c.pos;
    // Checked before the bytes are added, so `line` stays within its bound even when no newline
    // comes.
    if (c.line.size() + have > max) return Refusal(400, "Bad Request: malformed chunked body");
    c.line.append(in, c.pos, have);
    c.pos += have;
    if (nl == std::string::npos) break;
    c.pos++;
    if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
    if (c.chunk == Conn::Chunk::DataEnd) {
      if (!c.line.empty()) return Refusal(400, "Bad Request: malformed chunked body");
      c.chunk = Conn::Chunk::Size;
      continue;
    }
    // Extensions after `;` are ignored: "1A;x=y" is read as "1A", which is 26.
    std::string_view size = base::TrimBlanks(std::string_view(c.line).substr(0, c.line.find(';')));
    uint64_t n = 0;
    // Fifteen hex digits are 60 bits, so `n` cannot overflow.
    if (size.empty() || size.size() > 15) return Refusal(400, "Bad Request: malformed chunked body");
    for (char ch : size) {
      int d = base::HexDigit(ch);
      if (d < 0) return Refusal(400, "Bad Request: malformed chunked body");
      n = n * 16 + static_cast<uint64_t>(d);
    }
    c.line.clear();
    if (n == 0) {
      c.chunk = Conn::Chunk::Trailer;
      continue;
    }
    // `total` adds up the declared sizes, so the limit holds for the whole body and is applied
    // before the chunk's data is taken.
    c.total += n;
    if (c.total > limits_.bodyMax) return Refusal(413, "Payload Too Large");
    // A chunk declares its size: a form body holds it before any of it
    // comes, as a body of declared length does.
    if (c.form && !HoldBody(budget_, c, static_cast<size_t>(c.total))) {
      return Refusal(503, "Service Unavailable: too many request bodies in memory");
    }
    c.left = n;
    c.chunk = Conn::Chunk::Data;
  }
  // What has been taken is let go: a body that waits for its next bytes
  // holds none of its input.
  ShrinkInput(budget_, c);
  return step;
}

// No `&` follows the last pair, so it is counted here: "a=1&b=2" comes with 1 from KeepForm and
// ends with 2.
Step Framing::EndBody(Conn& c) const {
  if (c.form && c.pairOpen) {
    c.values++;
    c.pairOpen = false;
  }
  if (c.values > limits_.valuesMax) return TooManyValues();
  return StepOf(Step::Kind::Dispatch);
}

}  // namespace http::detail
