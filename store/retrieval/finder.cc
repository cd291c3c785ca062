/*
 * Turns a refresh's two counts into a printable labelled record, and passes registration of read
 * kinds to the index library.
 */
#include "retrieval/finder.h"

#include "index/registerstorage.h"

namespace retrieval {

base::PrintValue ToPrintValue(const RefreshResult& r) {
  return base::PrintValue::Record({{"Opened", base::ToPrintValue(r.Opened)},
                                   {"Closed", base::ToPrintValue(r.Closed)}});
}

void RegisterReadKinds() { indexer::RegisterStorage(); }

}  // namespace retrieval
