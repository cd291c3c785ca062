// What it costs on this machine to wake a sleeping thread, the floor under
// the processor time of any program that handles frames one at a time as
// they come (as a capture in immediate mode does at low rates): a thread
// that sleeps and is woken for each of N events 200 us apart (5,000 a
// second), measured in its own processor time and in that of the thread
// that wakes it.
//   responder_wake_probe [N]
//
// - poll: woken by a byte arriving on a socket, as a capture reader is woken
//   by a frame (the waker's cost is that of sending the byte);
// - futex: woken by another thread's wake-up call, as a task handing an
//   item to a sleeping task wakes it;
// - timer: woken by its own timer, the cheapest wake-up there is.
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sleeps until 200 us after the last call's wake-up.
struct Pace {
  timespec next{};
  Pace() { clock_gettime(CLOCK_MONOTONIC, &next); }
  void step() {
    next.tv_nsec += 200000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
};

struct Costs {
  double sleeper = 0;  // us of the woken thread's time per wake-up
  double waker = 0;    // us of the waking call per wake-up
};

// Wakes `sleeper` (a thread that takes `n` wake-ups) with `wake` every 200
// us, and measures both sides.
template <typename Sleeper, typename Wake>
Costs measure(int n, Sleeper sleeper, Wake wake) {
  Costs c;
  std::thread t([&] {
    const double t0 = threadSeconds();
    sleeper();
    c.sleeper = (threadSeconds() - t0) / n * 1e6;
  });
  Pace pace;
  double calls = 0;
  for (int i = 0; i < n; ++i) {
    pace.step();
    const double t0 = threadSeconds();
    wake();
    calls += threadSeconds() - t0;
  }
  t.join();
  c.waker = calls / n * 1e6;
  return c;
}

Costs pollWake(int n) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return {};
  const Costs c = measure(
      n,
      [&] {
        char b;
        for (int i = 0; i < n; ++i) {
          pollfd p{sv[0], POLLIN, 0};
          poll(&p, 1, -1);
          (void)!recv(sv[0], &b, 1, 0);
        }
      },
      [&] { (void)!send(sv[1], "x", 1, 0); });
  close(sv[0]);
  close(sv[1]);
  return c;
}

Costs futexWake(int n) {
  std::atomic<uint32_t> word{0};
  auto* raw = reinterpret_cast<uint32_t*>(&word);
  return measure(
      n,
      [&] {
        for (uint32_t seen = 0; seen < static_cast<uint32_t>(n); seen = word.load()) {
          syscall(SYS_futex, raw, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        }
      },
      [&] {
        word.fetch_add(1);
        syscall(SYS_futex, raw, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      });
}

double timerWake(int n) {
  Pace pace;
  const double t0 = threadSeconds();
  for (int i = 0; i < n; ++i) pace.step();
  return (threadSeconds() - t0) / n * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [N]\n", argv[0]);
    return 2;
  }
  FILE* load = std::fopen("/proc/loadavg", "r");
  double avg[3] = {0, 0, 0};
  if (load) {
    if (std::fscanf(load, "%lf %lf %lf", &avg[0], &avg[1], &avg[2]) != 3) avg[0] = -1;
    std::fclose(load);
  }
  std::printf("load average: %.2f %.2f %.2f on %u processors; %d wake-ups 200 us apart each\n",
              avg[0], avg[1], avg[2], std::thread::hardware_concurrency(), n);
  const Costs p = pollWake(n);
  std::printf("poll:  %6.1f us of the woken thread, %5.1f us of the sender's call\n", p.sleeper,
              p.waker);
  const Costs f = futexWake(n);
  std::printf("futex: %6.1f us of the woken thread, %5.1f us of the waker's call\n", f.sleeper,
              f.waker);
  std::printf("timer: %6.1f us of the woken thread\n", timerWake(n));
  std::printf("a thread woken for each frame at 5,000 frames/s takes at least %.1f %% of a core; "
              "each further thread woken for it, %.1f %% more\n",
              p.sleeper * 5000 / 1e4, (f.sleeper + f.waker) * 5000 / 1e4);
  return 0;
}
