/* The skerrow command: a launcher with no C library, linked statically, so
 * that its first act comes before any loader or library code. It blocks
 * SIGINT and SIGTERM, then runs the program itself (../libexec/skerrow from
 * the launcher's own directory) in the same process with the same arguments
 * and environment. A blocked signal stays blocked and pending across
 * execve, so a stop that comes while the program starts waits for it.
 *
 * The program learns the mask the launcher began with, and the launcher's
 * process name, from SKERROW_LAUNCH=<process id>:<mask as 16 hex
 * digits>:<name>, which it reads and removes before anything else of it
 * runs. The process id is the launcher's own, which the program keeps
 * across execve: a variable that names another process did not come from a
 * launcher that ran in this one, and the program ignores it.
 *
 * The program's path comes from /proc/self/exe, so the launcher needs /proc
 * mounted; without it it fails like any other start that cannot find the
 * program. */
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/prctl.h>

#define LAUNCH_VAR "SKERROW_LAUNCH="
#define PROGRAM "/libexec/skerrow"
#define PATH_BYTES 4096

#if defined(__x86_64__)
__asm__(".text\n"
        ".global _start\n"
        ".type _start,@function\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call launch\n"
        "  hlt\n");

static long sys4(long n, long a, long b, long c, long d) {
  register long r10 __asm__("r10") = d;
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}
#elif defined(__aarch64__)
__asm__(".text\n"
        ".global _start\n"
        ".type _start,%function\n"
        "_start:\n"
        "  mov x29, #0\n"
        "  mov x30, #0\n"
        "  mov x0, sp\n"
        "  bl launch\n"
        "  brk #0\n");

static long sys4(long n, long a, long b, long c, long d) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
#error "the skerrow launcher knows the system calls of x86_64 and aarch64 only"
#endif

#define AT_FDCWD_ (-100)
#define SIG_BLOCK_ 0
#define SIGINT_ 2
#define SIGTERM_ 15

static int starts_with(const char* s, const char* prefix) {
  while (*prefix) {
    if (*s++ != *prefix++) return 0;
  }
  return 1;
}

/* Appends s to buf at *at, never past its last byte (kept for the NUL). */
static void append(char* buf, unsigned long size, unsigned long* at, const char* s) {
  while (*s && *at + 1 < size) buf[(*at)++] = *s++;
  buf[*at] = 0;
}

static const char* reason(long err) {
  switch (err) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case ENOEXEC: return "Exec format error";
    case ENOTDIR: return "Not a directory";
    case ELOOP: return "Too many levels of symbolic links";
    case ENAMETOOLONG: return "File name too long";
    case E2BIG: return "Argument list too long";
    case ENOMEM: return "Cannot allocate memory";
    case ETXTBSY: return "Text file busy";
    case EIO: return "Input/output error";
    case EINVAL: return "Invalid argument";
    case EISDIR: return "Is a directory";
    case ELIBBAD: return "Accessing a corrupted shared library";
    case EMFILE: return "Too many open files";
    case ENFILE: return "Too many open files in system";
    default: return 0;
  }
}

/* Writes "skerrow: cannot start <what>: <reason>" and ends with status 127. */
__attribute__((noreturn)) static void fail(const char* what, long err) {
  char line[PATH_BYTES + 128];
  unsigned long at = 0;
  append(line, sizeof line, &at, "skerrow: cannot start ");
  append(line, sizeof line, &at, what);
  append(line, sizeof line, &at, ": ");
  const char* text = reason(err);
  if (text) {
    append(line, sizeof line, &at, text);
  } else {
    char digits[24];
    int n = sizeof digits - 1;
    digits[n] = 0;
    unsigned long v = (unsigned long)err;
    do {
      digits[--n] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    append(line, sizeof line, &at, "error ");
    append(line, sizeof line, &at, digits + n);
  }
  append(line, sizeof line, &at, "\n");
  sys4(__NR_write, 2, (long)line, (long)at, 0);
  for (;;) sys4(__NR_exit_group, 127, 0, 0, 0);
}

__attribute__((used, noreturn)) void launch(long* sp) {
  unsigned long stop = (1UL << (SIGINT_ - 1)) | (1UL << (SIGTERM_ - 1));
  unsigned long first = 0;
  long held = sys4(__NR_rt_sigprocmask, SIG_BLOCK_, (long)&stop, (long)&first, sizeof first);

  long argc = sp[0];
  char** argv = (char**)(sp + 1);
  char** envp = argv + argc + 1;

  /* The program's path: the launcher's directory's parent, then
   * libexec/skerrow. */
  char path[PATH_BYTES];
  long n = sys4(__NR_readlinkat, AT_FDCWD_, (long)"/proc/self/exe", (long)path, sizeof path - sizeof PROGRAM);
  if (n < 0) fail("the program beside /proc/self/exe", -n);
  if (n >= (long)(sizeof path - sizeof PROGRAM)) fail("the program beside /proc/self/exe", ENAMETOOLONG);
  for (int cut = 0; cut < 2; cut++) {
    while (n > 0 && path[n - 1] != '/') n--;
    while (n > 1 && path[n - 1] == '/') n--;
  }
  if (n == 1 && path[0] == '/') n = 0;
  unsigned long at = (unsigned long)n;
  path[at] = 0;
  append(path, sizeof path, &at, PROGRAM);

  /* The environment as it came, without any launch variable in it, and
   * the launcher's process id, first mask and process name (left out
   * should the block have failed: the program then holds the signals
   * itself). */
  char launch_var[sizeof LAUNCH_VAR + 20 + 1 + 16 + 1 + 16];
  at = 0;
  append(launch_var, sizeof launch_var, &at, LAUNCH_VAR);
  char pid_digits[21];
  int p = sizeof pid_digits - 1;
  pid_digits[p] = 0;
  unsigned long pid = (unsigned long)sys4(__NR_getpid, 0, 0, 0, 0);
  do {
    pid_digits[--p] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid);
  append(launch_var, sizeof launch_var, &at, pid_digits + p);
  append(launch_var, sizeof launch_var, &at, ":");
  for (int shift = 60; shift >= 0; shift -= 4) launch_var[at++] = "0123456789abcdef"[(first >> shift) & 15];
  launch_var[at++] = ':';
  char name[17] = {0};
  if (sys4(__NR_prctl, PR_GET_NAME, (long)name, 0, 0) < 0) name[0] = 0;
  name[16] = 0;
  launch_var[at] = 0;
  append(launch_var, sizeof launch_var, &at, name);

  unsigned long count = 0;
  while (envp[count]) count++;
  char* env[count + 2];
  unsigned long k = 0;
  if (held == 0) env[k++] = launch_var;
  for (unsigned long i = 0; i < count; i++) {
    if (!starts_with(envp[i], LAUNCH_VAR)) env[k++] = envp[i];
  }
  env[k] = 0;

  long err = sys4(__NR_execve, (long)path, (long)argv, (long)env, 0);
  fail(path, -err);
}
