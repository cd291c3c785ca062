// A queue of small notifications between processes, kept in one directory:
// each item is a file named by the time it was made, holding the item's
// text. Writers make an item visible with one rename, readers skip ".tmp"
// names and only the reading side deletes, so one adding and one reading
// process need no other lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace notifier {

struct Item {
  std::string Key;   // the file name inside the queue directory
  std::string Data;  // the file's content
};

class Notifier {
 public:
  // Creates `base` with its parents; a failure shows at the first use.
  Notifier(std::string base, base::Logger logger);

  // Queues `data` under a new key "<unix nanoseconds>_<counter %02d>".
  base::Status Add(const std::string& data);
  // Every complete item, oldest first.
  base::Result<std::vector<Item>> Get() const;
  base::Status Remove(const Item& item) const;
  // Entries in the directory, ".tmp" files included.
  base::Result<int64_t> Size() const;

  const std::string& Dir() const { return base_; }

 private:
  base::Status create(const Item& item) const;
  base::Result<Item> decode(const std::string& name) const;
  // The next key; exposed to the tests through NextKeyFor.
  std::string nextKey(int64_t now);
  friend std::string NextKeyFor(Notifier& n, int64_t now);

  std::string base_;
  std::mutex m_;
  int64_t last_ = 0;
  int counter_ = 0;
  base::Logger logger_;
};

std::unique_ptr<Notifier> New(const std::string& base, base::Logger logger);

// The key Add would make at the time `now` (nanoseconds); for tests that
// need two keys inside one nanosecond.
std::string NextKeyFor(Notifier& n, int64_t now);

}  // namespace notifier
