/* wirelatch: publish Zeek events with one string argument through a Broker
 * endpoint that listens for peers.
 *
 * The endpoint is configured from the environment at every wirelatch_init:
 *   WIRELATCH_ENABLE_SSL      present (any value, also empty): peers talk SSL
 *   WIRELATCH_MAX_THREADS     scheduler threads (decimal; below 1 means 1)
 *   WIRELATCH_SCHED_POLICY    "stealing", otherwise work sharing
 *
 * With SSL on and none of the following set, connections are encrypted but
 * anonymous. Certificate authentication of both sides needs all three of
 *   WIRELATCH_SSL_CERTIFICATE this endpoint's certificate (PEM, chain allowed)
 *   WIRELATCH_SSL_KEY         its private key (PEM)
 *   WIRELATCH_SSL_CAFILE      the CA that peers' certificates must be signed by
 * plus WIRELATCH_SSL_PASSPHRASE when the key is encrypted. An empty value
 * counts as unset. When some but not all three are set, or a file cannot be
 * used, wirelatch_init returns a handle that is not ready and whose error
 * names the missing variable or the file; such a handle publishes nothing.
 * Without WIRELATCH_ENABLE_SSL all five are ignored.
 *
 * The endpoint reads no broker.conf and writes nothing on the host's
 * standard output, and on its standard error only a line for a peer
 * unpeered for falling behind, one for events dropped while no peer was
 * there, and the one of a teardown that did not end in time (below).
 * Any peer that reaches its message handling can end or exhaust the host
 * process through faults of the Broker and CAF libraries; with certificate
 * authentication only peers holding a certificate of the CA get that far.
 * See wirelatch/README.md.
 */
#ifndef WIRELATCH_WIRELATCH_H
#define WIRELATCH_WIRELATCH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct broker_endpoint_wrapper broker_endpoint_wrapper;

/* Opens an endpoint listening on address:port. Returns a handle also when
 * listening failed (then wirelatch_ready answers false); null only when the
 * endpoint could not be made at all, e.g. for a null address. When the
 * endpoint's core does not take wirelatch's handler, on which the bounds on
 * what is kept for peers hang, the handle is not ready, its error says so,
 * and it keeps no endpoint (it publishes nothing). */
broker_endpoint_wrapper* wirelatch_init(const char* address, uint16_t port);

bool wirelatch_ready(const broker_endpoint_wrapper* handle);

/* Valid until wirelatch_fini of the same handle. */
const char* wirelatch_get_error(const broker_endpoint_wrapper* handle);

/* Shuts the endpoint down and frees the handle; any thread may call it, also
 * another than the one that made the handle. It first waits until every
 * peer has acknowledged what was published, at most a second, then closes
 * the port (free for the next wirelatch_init once this returns) and every
 * peer connection, and then waits at most 10 seconds for the endpoint's
 * teardown, which the peer library can put off for ever. Past that it writes one line saying so on
 * standard error and returns: the teardown
 * goes on on a thread of its own, the endpoint keeps its threads and memory
 * until the teardown ends or the process does, and the library stays loaded
 * (a dlclose does not unload it) for the rest of the process. */
void wirelatch_fini(broker_endpoint_wrapper* handle);

void wirelatch_publish(broker_endpoint_wrapper* handle, const char* event_name,
                       const char* topic, const char* value);

#ifdef __cplusplus
}
#endif

#endif
