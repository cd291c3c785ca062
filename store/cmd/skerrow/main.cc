#include <string>
#include <vector>

#include "commands.h"
#include "objectstore/azure/azure.h"
#include "objectstore/gcs/gcs.h"
#include "objectstore/s3/s3.h"

int main(int argc, char** argv) {
  // The cloud stores join the object-store selection here, once, before any
  // subcommand can ask for one by name.
  objectstore::RegisterS3();
  objectstore::RegisterGCS();
  objectstore::RegisterAzure();

  std::vector<std::string> args(argv, argv + argc);
  return skerrow::Run(skerrow::Commands(), args);
}
