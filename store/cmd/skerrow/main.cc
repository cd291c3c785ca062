#include <string>
#include <vector>

#include "commands.h"
#include "objectstore/azure/azure.h"
#include "objectstore/gcs/gcs.h"
#include "objectstore/s3/s3.h"

namespace {

void HoldStopSignalsAtLoad(int, char**, char** envp) { skerrow::HoldStopSignals(envp); }

}  // namespace

// Runs before the libraries' initialisers and before main, so that a stop
// signal is never lost to its default action while the program starts. Run
// by bin/skerrow (launcher.c), the program finds the signals held already,
// from the launcher's first instruction on; started directly, from here on.
__attribute__((section(".preinit_array"), used)) static void (*const kHoldStopSignals)(int, char**, char**) =
    HoldStopSignalsAtLoad;

int main(int argc, char** argv) {
  // The cloud stores join the object-store selection here, once, before any
  // subcommand can ask for one by name.
  objectstore::RegisterS3();
  objectstore::RegisterGCS();
  objectstore::RegisterAzure();

  std::vector<std::string> args(argv, argv + argc);
  return skerrow::Run(skerrow::Commands(), args);
}
