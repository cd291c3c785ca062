// The health check's lobby: every connection that waits for a request, for
// its client to take the rest of an answer, or for its client to close,
// waits here with all the others, on one thread.
#pragma once

namespace parrystep::health {

class HttpServer;

// Accepts on the listening socket of `http` and serves its connections on
// the calling thread, handing those whose head is whole to answering
// threads, until the stop of `http` is requested (or the listening socket
// fails); then closes every connection, and returns once the answering
// threads have ended.
void runLobby(HttpServer& http);

}  // namespace parrystep::health
