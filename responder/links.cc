/*
 * Tells listeners when a network interface goes up or down, and answers direct questions about one
 * through ioctls. The constructor subscribes to the kernel's link announcements and starts a
 * thread that sleeps until one arrives or the wake event is signalled. That thread parses the
 * announcements and calls the matching listeners under `mu_`. The direct questions use a socket of
 * their own, so they work without the thread.
 */
#include "links.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace parrystep {

LinkWatcher::LinkWatcher() {
  query_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (query_ < 0 || events_ < 0 || wake_.fd() < 0 ||
      ::bind(events_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return;
  }
  try {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  } catch (const std::system_error&) {
    // Not listening: the captures fall back on looking now and then.
  }
}

LinkWatcher::~LinkWatcher() {
  if (thread_.joinable()) {
    // The thread polls without a timeout, so the stop request alone would not wake it; the signal
    // does. It is joined before the descriptors it polls are closed.
    thread_.request_stop();
    wake_.signal();
    thread_.join();
  }
  for (const int fd : {query_, events_})
    if (fd >= 0) ::close(fd);
}

unsigned LinkWatcher::indexOf(const std::string& name) const {
  ifreq req{};
  // A name that fills the field is refused, so the zeroed `req` keeps its terminator: with 16
  // bytes, 15 characters pass. 0 means not found, as the kernel numbers interfaces from 1.
  if (query_ < 0 || name.empty() || name.size() >= sizeof req.ifr_name) return 0;
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(query_, SIOCGIFINDEX, &req) != 0) return 0;
  return static_cast<unsigned>(req.ifr_ifindex);
}

LinkState LinkWatcher::state(unsigned index, const std::string& name) const {
  ifreq req{};
  req.ifr_ifindex = static_cast<int>(index);
  // An interface renamed, or removed and another made under its name,
  // is no longer the one captured on.
  if (query_ < 0 || ::ioctl(query_, SIOCGIFNAME, &req) != 0 ||
      std::strncmp(req.ifr_name, name.c_str(), sizeof req.ifr_name) != 0) {
    return LinkState::Gone;
  }
  // This looks the interface up by name, which the call above has just filled in.
  if (::ioctl(query_, SIOCGIFFLAGS, &req) != 0) return LinkState::Gone;
  return (req.ifr_flags & IFF_UP) != 0 ? LinkState::Up : LinkState::Down;
}

int LinkWatcher::watch(unsigned index, Listener listener) {
  std::lock_guard lock(mu_);
  watches_.push_back({++tokens_, index, std::move(listener)});
  return tokens_;
}

void LinkWatcher::unwatch(int token) {
  // Under the lock that notifyListeners() holds, so no call to the listener
  // is under way once this returns.
  std::lock_guard lock(mu_);
  std::erase_if(watches_, [&](const Watch& w) { return w.token == token; });
}

void LinkWatcher::notifyListeners(bool all, unsigned index, bool up) {
  std::lock_guard lock(mu_);
  for (const Watch& w : watches_)
    if (all || w.index == index) w.listener(up);
}

void LinkWatcher::run(std::stop_token st) {
  pollfd p[2] = {{events_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  while (!st.stop_requested()) {
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents != 0) readAnnouncements();
  }
}

void LinkWatcher::readAnnouncements() {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(events_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Announcements were lost while the socket was full: every capture
      // looks at its interface again.
      if (errno == ENOBUFS) {
        // `false` reaches every listener here, even one whose interface is up, so it is not proof
        // of a link down.
        notifyListeners(true, 0, false);
        continue;
      }
      return;
    }
    if (n == 0) return;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The length check comes before the payload is read as an ifinfomsg, which a shorter message
      // would not hold whole.
      if ((h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        continue;
      }
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      // A removed interface counts as down whatever its flags say. IFF_UP is the administrative
      // state, not whether a cable is connected.
      const bool up = h->nlmsg_type == RTM_NEWLINK && (info->ifi_flags & IFF_UP) != 0;
      notifyListeners(false, static_cast<unsigned>(info->ifi_index), up);
    }
  }
}

}  // namespace parrystep
