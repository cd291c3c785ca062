// The one place where the store's storage backends and index kinds are
// registered. main() calls it before running a subcommand, and tests call it
// before using the registries; calling it again does nothing.
#pragma once

namespace indexer {

void RegisterStorage();

}  // namespace indexer
