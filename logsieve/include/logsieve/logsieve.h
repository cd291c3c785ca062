/* liblogsieve: filter Zeek log records by filter expressions.
 *
 * A log writer compiles each expression once, describes each log stream once
 * and then asks, per record and from any number of threads, whether the
 * record matches. Field descriptors and values are passed in the Zeek
 * log-writer layout (zeek::threading::Field and zeek::threading::Value);
 * from C they are handed over as pointers to the caller's own structures of
 * that layout.
 *
 * Failures of the compile and record functions return NULL and leave a
 * NUL-terminated message in the caller's 256-byte error buffer; with a NULL
 * buffer only the NULL result tells. A NULL expression or log name is such a
 * failure.
 */
#ifndef LOGSIEVE_LOGSIEVE_H
#define LOGSIEVE_LOGSIEVE_H

#include <stdint.h>

#define QM_ERROR_BUFFER_SIZE 256

#ifdef __cplusplus
namespace zeek { namespace threading { struct Field; struct Value; } }
typedef zeek::threading::Field qm_field;
typedef zeek::threading::Value qm_value;
extern "C" {
#else
typedef struct qm_field qm_field;
typedef struct qm_value qm_value;
#endif

typedef struct qm_filter qm_filter;
typedef struct qm_record qm_record;

#if defined(LOGSIEVE_BUILDING)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif

QM_API qm_filter* qm_filter_compile(const char* expression, char* error);
/* As qm_filter_compile, tracing the parse on standard error. */
QM_API qm_filter* qm_filter_compile_dbg(const char* expression, char* error);
QM_API void qm_filter_free(qm_filter* filter);

QM_API qm_record* qm_record_init(const char* log_name, int32_t field_count,
                                 const qm_field* const* fields, char* error);
/* 1 when the record matches, else 0. values holds one pointer per field of
 * the descriptor, in its order; an absent value is a value whose present flag
 * is 0. */
QM_API int qm_record_match(const qm_filter* filter, const qm_record* record,
                           const qm_value* const* values);
/* As qm_record_match; also writes label and result ("1" or "0") to stderr. */
QM_API int qm_record_match_dbg(const qm_filter* filter, const qm_record* record,
                               const qm_value* const* values, const char* label);
QM_API void qm_record_free(qm_record* record);

/* The one-letter code of an exporter, 0 when the name is unknown. */
QM_API uint8_t qm_filter_exporter_mapping(const char* exporter_name);

#ifdef __cplusplus
}
#endif

#endif
