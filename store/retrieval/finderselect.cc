// The choice among all finders lives apart from the finder interface: the
// object-store finders are built on that interface, so naming them here
// keeps the libraries free of a cycle.
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "retrieval/hybridfinder.h"
#include "retrieval/osfinder.h"

namespace retrieval {

base::Result<std::shared_ptr<Finder>> NewFinder(const base::Configuration& cfg) {
  if (cfg.Finder == "fs") return std::shared_ptr<Finder>(NewFSFinder(cfg));
  if (cfg.Finder == "os") return std::shared_ptr<Finder>(std::make_shared<OSFinder>(cfg));
  if (cfg.Finder == "gen") return std::shared_ptr<Finder>(SharedGenFinder());
  if (cfg.Finder == "hybrid") return std::shared_ptr<Finder>(std::make_shared<HybridFinder>(cfg));
  return base::Errorf("Invalid Finder: {}", cfg.Finder);
}

bool IndexesInBackground(const std::string& finderName) { return finderName == "fs" || finderName == "hybrid"; }

}  // namespace retrieval
