// Small file-system helpers that the store's folders share: a directory
// with its missing parents, whether a name is taken, a temporary file that
// has no name, and writes that put every byte into a descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace base {

// Makes `dir` and every missing parent with `mode` (less the umask). A
// directory already there is fine, as is one that another task or process
// makes meanwhile; anything else standing in the way (a file, a socket)
// fails with "mkdir <path>: Not a directory" (errno ENOTDIR).
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// Removes `path` and, when it is a directory, everything below it; a path
// already gone is fine. A failure is "remove <path>: <reason>".
Status RemoveAll(const std::string& path);

// Whether `path` names anything. A symbolic link counts, also one that
// points nowhere: its name is taken all the same.
bool Exists(const std::string& path);

// A new file of the system's temporary directory ($TMPDIR, else /tmp),
// open for reading and writing, that has no name: it is gone once closed,
// however the process ends. The caller closes the descriptor.
Result<int> CreateUnnamedTemporary();

// Writes all of `data` to `fd`, going on after an interrupted or partial
// write. A failure is "write <name>: <reason>", with the bytes that reached
// the file before it; a write that takes nothing counts as a full disk.
IOResult WriteFd(int fd, Bytes data, std::string_view name);
// The same at `offset` of the file, which leaves the descriptor's own
// position as it is.
IOResult WriteFdAt(int fd, Bytes data, int64_t offset, std::string_view name);

}  // namespace base
