// Writing a connection's output without waiting, from whichever thread
// holds the connection, how much of a long reply the system holds unsent
// for it, and whether its client has taken what was sent.
#pragma once

#include <cstddef>

#include "http/conn.h"

namespace http::detail {

enum class Sent { All, Blocked, Failed };
// Sends what the output holds as far as the connection takes it now;
// `moved` is how many bytes went.
Sent TrySend(Conn& c, size_t* moved);

// The system holds little of a long body that it has not sent yet, beyond
// what is on its way to the client: one that takes nothing is not sent
// megabytes (read from the files and copied) into the buffers the system
// would grow for it, and one that takes them at once still finds the next
// bytes there whenever its connection can take more.
void CapUnsent(Conn& c);
// The system holds as much of the connection's replies unsent as it
// would before a long download.
void UncapUnsent(Conn& c);

// Whether the client has taken bytes of what was sent to `c` since it was
// last looked at: bytes a client takes from what the system holds for it
// move no new ones into its connection for a while, the more so the more
// the system holds, so those its side has acknowledged tell.
bool ClientTookMore(Conn& c);

}  // namespace http::detail
