// The interfaces' links as the kernel announces their changes, for the
// captures: a capture whose interface goes down is woken out of libpcap,
// which would otherwise look for the interface again every millisecond for
// as long as it stays down, and sleeps until the link changes again.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_fd.h"

namespace parrystep {

enum class LinkState { Up, Down, Gone };

class LinkWatcher {
 public:
  // Told of every change of the interface it watches, on the watcher's
  // thread: `up` is false once the link is down or gone, and also when
  // changes may have been missed.
  using Listener = std::function<void(bool up)>;

  // Opens what it asks the kernel through (while descriptors can still be
  // had) and starts listening for changes on a thread of its own, which
  // sleeps until one comes.
  LinkWatcher();
  ~LinkWatcher();
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  // The index of the interface named `name`, 0 when there is none. Opens
  // no descriptor, so it holds at the process's open-files limit.
  unsigned indexOf(const std::string& name) const;
  // Whether interface `index` still is `name` and is up; opens no
  // descriptor either.
  LinkState state(unsigned index, const std::string& name) const;
  // True when changes are heard of and states can be asked; otherwise no
  // listener is ever told, and every interface counts as gone.
  bool listening() const { return thread_.joinable(); }

  // Tells `listener` of the changes of interface `index` from now on, until
  // unwatch() with the returned token.
  int watch(unsigned index, Listener listener);
  void unwatch(int token);

 private:
  struct Watch {
    int token;
    unsigned index;
    Listener listener;
  };

  void run(std::stop_token st);
  // Reads what the kernel announced and tells the listeners concerned.
  void readAnnouncements();
  void notifyListeners(bool all, unsigned index, bool up);

  int query_ = -1;   // a datagram socket, for the interface requests
  int events_ = -1;  // the kernel's announcements of link changes
  EventFd wake_;     // signalled to end the thread
  std::mutex mu_;
  std::vector<Watch> watches_;
  int tokens_ = 0;
  std::jthread thread_;
};

}  // namespace parrystep
