// The process's descriptors as its HTTP servers count them, together: the
// open-files limit is raised to the hard limit, and a quarter of it (at
// most 5120) is kept for the process's own files (databases, indexes, its
// log). Of the rest, two thirds are for connections and a third for the
// files that downloads read: a download takes one of those once its handler
// has made it, and keeps it for the file its body is read from (a download
// reads its files one at a time) until it has ended and that file is
// closed; what a handler opens while it answers, it closes before it ends,
// within the process's own quarter. So neither clients that wait nor
// downloads of any number can take the descriptors that the other
// requests, or the process itself, need.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace http::detail {

class Descriptors {
 public:
  static Descriptors& Process();

  size_t connectionsMax() const { return connectionsMax_; }
  size_t filesMax() const { return filesMax_; }
  size_t connections() const { return connections_.load(); }

  // False, with nothing taken, when the share is spent.
  bool TakeConnection() { return Take(connections_, connectionsMax_); }
  void PutConnection() { connections_--; }
  bool TakeFile() { return Take(files_, filesMax_); }
  // Gives `n` back and wakes the servers whose downloads wait for one.
  void PutFiles(size_t n);

  // A server whose downloads wait for a descriptor for files is woken
  // through `eventfd` when one comes back; `n` downloads more (or fewer)
  // wait.
  void Watch(int eventfd);
  void Unwatch(int eventfd);
  void Waiting(int n) { waiting_ += n; }

 private:
  Descriptors();
  static bool Take(std::atomic<size_t>& n, size_t most);

  size_t connectionsMax_ = 0, filesMax_ = 0;
  std::atomic<size_t> connections_{0}, files_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::vector<int> watchers_;
};

}  // namespace http::detail
