// The library's C interface.
#include "logsieve/logsieve.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "ast.h"
#include "driver.h"
#include "quoting_error.h"

using BroLogFilter::AST::pNode;
using BroLogFilter::AST::pValue;

struct qm_filter {
  pNode root;
};

// Owns what matching needs to know of a log: its fields, one name key per field at the same index,
// and the log name as a string value. Copying is disabled because two records would delete the
// same strings.
struct qm_record {
  std::vector<zeek::threading::Field> fields;
  std::vector<uint64_t> keys;
  std::shared_ptr<zeek::threading::Value> log;

  qm_record() = default;
  qm_record(const qm_record&) = delete;
  qm_record& operator=(const qm_record&) = delete;
  ~qm_record() {
    for (auto& f : fields) {
      delete[] f.name;
      delete[] f.secondary;
    }
  }
};

namespace {

// A caller that passes no buffer gets the null result alone.
void reportError(char* error, const char* message) {
  if (error == nullptr) return;
  // strncpy fills the unused rest with zeros, so the buffer must hold all QM_ERROR_BUFFER_SIZE
  // bytes even for a short message. It leaves a longer one unterminated, hence the next line.
  std::strncpy(error, message, QM_ERROR_BUFFER_SIZE);
  error[QM_ERROR_BUFFER_SIZE - 1] = '\0';
}

// Allocates with new[] to match the delete[] in the record's destructor; null stays null.
const char* copy_string(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

// Turns each exception from parsing into a null result and a text, so that none crosses the C
// interface.
qm_filter* compile(const char* expression, char* error, int trace) noexcept {
  if (expression == nullptr) {
    reportError(error, "no filter text (null expression)");
    return nullptr;
  }
  try {
    BroLogFilter::Driver driver;
    driver.trace = trace;
    driver.Parse(expression);
    return new qm_filter{std::move(driver.root)};
  } catch (const BroLogFilter::QuotingError& e) {
    // Caught ahead of its base class so that a long filter text is shortened rather than the
    // reason; one byte is left for the terminator.
    reportError(error, e.fitted(QM_ERROR_BUFFER_SIZE - 1).c_str());
  } catch (const std::exception& e) {
    reportError(error, e.what());
  } catch (...) {
    reportError(error, "unknown failure");
  }
  return nullptr;
}

const struct ExporterCode {
  const char* name;
  uint8_t code;
} exporter_map[] = {
    {"all", 'A'},   {"batch", 'B'},   {"syslog", 'L'},  {"splunk", 'S'},
    {"kafka", 'K'}, {"json", 'J'},    {"elasticsearch", 'E'}, {"gleaner", 'I'},
    {"kinesis", 'N'}, {"hec", 'H'},   {"defender", 'D'}, {"defender_hec", 'C'},
};

}  // namespace

extern "C" {

qm_filter* qm_filter_compile(const char* expression, char* error) { return compile(expression, error, 0); }

qm_filter* qm_filter_compile_dbg(const char* expression, char* error) { return compile(expression, error, 1); }

void qm_filter_free(qm_filter* filter) { delete filter; }

// The caller keeps its own strings, as names are copied here. A zero or negative field_count gives
// a record without fields; otherwise each of the field_count pointers must be valid, since they
// are dereferenced unchecked.
qm_record* qm_record_init(const char* log_name, int32_t field_count, const qm_field* const* fields, char* error) {
  if (log_name == nullptr) {
    reportError(error, "no log name (null pointer)");
    return nullptr;
  }
  try {
    size_t length = std::strlen(log_name);
    auto record = std::make_unique<qm_record>();
    if (field_count > 0) {
      record->fields.reserve(static_cast<size_t>(field_count));
      for (int32_t i = 0; i < field_count; ++i) {
        const zeek::threading::Field& src = *fields[i];
        zeek::threading::Field& dst = record->fields.emplace_back(src);
        // Both pointers are cleared before either copy is made: if an allocation throws, the
        // destructor finds only null or strings allocated here, not the caller's.
        dst.name = dst.secondary = nullptr;
        dst.name = copy_string(src.name);
        dst.secondary = copy_string(src.secondary);
      }
    }
    // A field without a name gets a key no identifier has, so it is never found.
    record->keys.reserve(record->fields.size());
    // Names that share their first eight bytes, such as id.orig_h and id.orig_p, get equal keys,
    // so a key can rule a field out but not confirm it.
    for (const auto& f : record->fields)
      record->keys.push_back(f.name ? BroLogFilter::AST::nameKey(f.name) : ~uint64_t{0});
    auto log = BroLogFilter::AST::makeOwnedValue(zeek::TYPE_STRING);
    BroLogFilter::AST::setStringBytes(*log, log_name, length);
    record->log = std::move(log);
    // Ownership passes to the caller, who ends it with qm_record_free; until this point a failure
    // destroys the half-built record.
    return record.release();
  } catch (const std::exception& e) {
    reportError(error, e.what());
  } catch (...) {
    reportError(error, "unknown failure");
  }
  return nullptr;
}

// A result of 0 covers no match, a null filter or record, an empty tree and a failed evaluation
// alike.
int qm_record_match(const qm_filter* filter, const qm_record* record, const qm_value* const* values) {
  if (filter == nullptr || record == nullptr || !filter->root) return 0;
  try {
    BroLogFilter::AST::Fields ctx;
    // Passed as a raw pointer, without a share in the ownership, so the record must outlive the
    // evaluation.
    ctx.log = pValue(record->log.get());
    ctx.fields = record->fields.data();
    ctx.count = static_cast<int>(record->fields.size());
    ctx.keys = record->keys.data();
    return filter->root->Test(ctx, values) ? 1 : 0;
  } catch (...) {
    // Only a bracketed list can fail, by running out of memory; a record
    // that cannot be evaluated does not match.
    return 0;
  }
}

// With the label "dns: " a match prints "dns: 1"; the result is returned unchanged.
int qm_record_match_dbg(const qm_filter* filter, const qm_record* record, const qm_value* const* values,
                        const char* label) {
  int result = qm_record_match(filter, record, values);
  std::fprintf(stderr, "%s%d\n", label ? label : "", result);
  std::fflush(stderr);
  return result;
}

void qm_record_free(qm_record* record) { delete record; }

// Names are compared exactly, case included: "kinesis" gives 'N', while "Kinesis", like null,
// gives 0.
uint8_t qm_filter_exporter_mapping(const char* exporter_name) {
  if (exporter_name == nullptr) return 0;
  for (const auto& row : exporter_map) {
    if (std::strcmp(row.name, exporter_name) == 0) return row.code;
  }
  return 0;
}

}  // extern "C"
