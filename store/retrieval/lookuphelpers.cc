#include "retrieval/lookuphelpers.h"

namespace retrieval {

// Two asks per thread wait at most; beyond them a lookup runs more of its
// steps itself.
base::HelperPool& LookupHelpers() {
  static base::HelperPool* pool = new base::HelperPool(kLookupHelpers, 2 * kLookupHelpers);
  return *pool;
}

base::HelperPool& MemberCheckHelpers() {
  static base::HelperPool* pool = new base::HelperPool(kLookupHelpers, 2 * kLookupHelpers);
  return *pool;
}

}  // namespace retrieval
