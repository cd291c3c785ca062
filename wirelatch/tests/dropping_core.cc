// Linked into a probe of its own: the endpoint's core as a build of the peer
// library could make it, one that drops every message it does not know
// without rendering it. The endpoint spawns its core through this function,
// which the probe's own definition takes the place of: it makes the peer
// library's core and then sets the core's default handler to the one that
// drops silently.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <broker/core_actor.hh>
#include <caf/scheduled_actor.hpp>

namespace broker {

caf::behavior core_actor(core_actor_type* self, filter_type initial_filter, broker_options opts,
                         endpoint::clock* clock) {
  using Maker = caf::behavior (*)(core_actor_type*, filter_type, broker_options, endpoint::clock*);
  // The peer library's own definition, by this one's symbol name.
  static const Maker library = [] {
    Dl_info self;
    void* found = nullptr;
    if (dladdr(reinterpret_cast<void*>(&core_actor), &self) != 0 && self.dli_sname != nullptr)
      found = dlsym(RTLD_NEXT, self.dli_sname);
    if (found == nullptr) {
      std::fprintf(stderr, "dropping core: the peer library's core_actor was not found\n");
      std::abort();
    }
    return reinterpret_cast<Maker>(found);
  }();
  caf::behavior behavior = library(self, std::move(initial_filter), std::move(opts), clock);
  self->set_default_handler(caf::drop);
  return behavior;
}

}  // namespace broker
