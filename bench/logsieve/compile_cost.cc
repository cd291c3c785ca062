// The time and the peak resident memory that compiling a filter costs, for
// filters of many large regular expressions (x ~ /.{1000}.{1000}.{1000}/ or
// ...) and for deeply nested ones (not (x = 1 or not (x = 1 or ...), with
// one or more builds of the library side by side, so that a build before a
// change and one after it are measured in the same run:
//
//   logsieve_compile_bench [--counts 100,1000] [--deep 10000000] [--no-match]
//                          [LABEL=]LIBRARY...
//
// Without a library it measures the library of this build tree. Every case
// runs in a child process of its own, which loads the library with dlopen, so
// that the peak it reports is that case's own. After a filter of regular
// expressions has compiled, the child also matches one record against it (a
// text of 2,999 bytes that none of the patterns matches, so every pattern
// runs) and reports the peak again: the engine builds its matching state as
// it matches.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logsieve/logsieve.h"
#include "zeek_types.h"

namespace {

using zeek::threading::Field;
using zeek::threading::Value;

struct Library {
  std::string label;
  std::string path;
};

struct Api {
  qm_filter* (*compile)(const char*, char*);
  void (*filterFree)(qm_filter*);
  qm_record* (*recordInit)(const char*, int32_t, const qm_field* const*, char*);
  int (*match)(const qm_filter*, const qm_record*, const qm_value* const*);
  void (*recordFree)(qm_record*);
};

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
  }
  std::fclose(f);
  return kib / 1024;
}

std::string regexFilter(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " or " : "") + std::string("x ~ /.{1000}.{1000}.{1000}/");
  return text;
}

std::string deepFilter(long levels) {
  std::string text;
  text.reserve(static_cast<size_t>(levels) * 15 + 8);
  for (long i = 0; i < levels; ++i) text += "not (x = 1 or ";
  return text + "x = 1";  // the parentheses stay open: only the depth is refused first
}

bool load(const std::string& path, Api* api) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::printf("cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  api->compile = reinterpret_cast<decltype(api->compile)>(dlsym(lib, "qm_filter_compile"));
  api->filterFree = reinterpret_cast<decltype(api->filterFree)>(dlsym(lib, "qm_filter_free"));
  api->recordInit = reinterpret_cast<decltype(api->recordInit)>(dlsym(lib, "qm_record_init"));
  api->match = reinterpret_cast<decltype(api->match)>(dlsym(lib, "qm_record_match"));
  api->recordFree = reinterpret_cast<decltype(api->recordFree)>(dlsym(lib, "qm_record_free"));
  return api->compile && api->filterFree && api->recordInit && api->match && api->recordFree;
}

// One case in this (child) process; prints its row.
void runCase(const Library& lib, const std::string& name, const std::string& text, bool match) {
  Api api{};
  if (!load(lib.path, &api)) return;
  const double before = statusMiB("VmRSS");
  char error[QM_ERROR_BUFFER_SIZE] = {};
  auto t0 = std::chrono::steady_clock::now();
  qm_filter* filter = api.compile(text.c_str(), error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double peak = statusMiB("VmHWM");
  std::string outcome = filter ? "compiled" : std::string("refused: ") + error;
  if (outcome.size() > 90) outcome = outcome.substr(0, 40) + " ... " + outcome.substr(outcome.size() - 45);
  char matched[64] = "-";
  if (filter != nullptr && match) {
    Field field{"x", nullptr, zeek::TYPE_STRING, zeek::TYPE_VOID, false};
    const Field* fields[] = {&field};
    qm_record* record = api.recordInit("bench", 1, fields, error);
    std::string bytes(2999, 'a');
    Value value(zeek::TYPE_STRING);
    value.val.string_val.data = bytes.data();
    value.val.string_val.length = static_cast<int>(bytes.size());
    const Value* values[] = {&value};
    int result = api.match(filter, record, values);
    std::snprintf(matched, sizeof matched, "%.0f (%d)", statusMiB("VmHWM"), result);
    api.recordFree(record);
  }
  api.filterFree(filter);
  std::printf("%-14s %-22s %9.2f %12.0f %12.0f %14s  %s\n", lib.label.c_str(), name.c_str(), seconds, before, peak,
              matched, outcome.c_str());
  std::fflush(stdout);
}

void inChild(const Library& lib, const std::string& name, const std::string& text, bool match) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    runCase(lib, name, text, match);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("%-14s %-22s ended abnormally (status %d)\n", lib.label.c_str(), name.c_str(), status);
}

std::vector<long> numbers(const char* list) {
  std::vector<long> out;
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0) {
      std::fprintf(stderr, "not a list of counts: %s\n", list);
      std::exit(2);
    }
    out.push_back(n);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts = {100, 1000};
  std::vector<long> deep;
  bool match = true;
  std::vector<Library> libraries;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--counts" && i + 1 < argc) {
      counts = numbers(argv[++i]);
    } else if (arg == "--deep" && i + 1 < argc) {
      deep = numbers(argv[++i]);
    } else if (arg == "--no-match") {
      match = false;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: %s [--counts 100,1000] [--deep 10000000] [--no-match] [LABEL=]LIBRARY...\n", argv[0]);
      return 2;
    } else {
      size_t eq = arg.find('=');
      libraries.push_back(eq == std::string::npos ? Library{arg, arg} : Library{arg.substr(0, eq), arg.substr(eq + 1)});
    }
  }
  if (libraries.empty()) libraries.push_back({"this build", LOGSIEVE_LIBRARY});

  std::printf("%-14s %-22s %9s %12s %12s %14s  %s\n", "library", "filter", "compile s", "RSS before",
              "peak MiB", "match peak", "outcome");
  for (long n : counts) {
    std::string text = regexFilter(static_cast<int>(n));
    std::string name = std::to_string(n) + " regexes (" + std::to_string(text.size() / 1024) + " KiB)";
    for (const auto& lib : libraries) inChild(lib, name, text, match);
  }
  for (long levels : deep) {
    std::string text = deepFilter(levels);
    std::string name = std::to_string(levels) + " levels (" + std::to_string(text.size() >> 20) + " MiB)";
    for (const auto& lib : libraries) inChild(lib, name, text, false);
  }
  return 0;
}
