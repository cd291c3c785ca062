// The local-disk finder: answers lookups from the segments and indexes on
// the store's mount points. Its tables (per day: the open UID database, or
// the sorted indexes searched in its place, and readers of the indexes that
// are not yet wholly in it) are brought up to date by Refresh, a day at a
// time, at most every 30 seconds through MaybeRefresh; its background task
// adds each finished sorted index to its day's UID database, first in one
// full pass and then every second from the notification queue the janitor
// fills.
//
// Every index that is not finished, whole in its sorted copy and that copy
// in its day's database (as the disk shows at the day's last scan) is
// searched itself, and its sorted copy is then left out of the lookup: each
// record is served once, whenever the scans come while a segment goes from
// being written to sorted and indexed. An index its writer still holds (its
// lock on the index or on its marker) is never taken as finished. Each day
// directory and mount point is watched (inotify): a lookup first scans
// again each day whose directory changed since its last scan (a segment
// opened or closed, a sorted copy made, a file deleted) and lists the days
// again when one came or went, so it searches what the disk holds as it
// starts; the refreshes catch up with what no watch tells (another host's
// changes on a network file system).
//
// A refresh due after the first runs on a thread of its own, so a lookup
// never waits for one; a day whose directory does not answer holds up only
// the refresh that looks at it, and later refreshes pass it by while that
// look lasts. Lookups wait only for the finder's first look at its days,
// and for the looks at the days that changed, which run on threads of
// their own: a look that has gone on for 5 seconds is waited for no
// longer, and the lookup searches that day as its last look found it and
// is incomplete.
//
// A day whose database cannot be opened (or answer a lookup) is searched
// through all of its sorted indexes instead, so that it is still served;
// when its database is damaged, the background task sets it aside and
// builds it again from them. A sorted index its day's database names for a
// UID that it does not hold (or that is cut short, or cannot be read) makes
// the lookup incomplete, and the background task makes it again from its
// segment's index.
//
// What a lookup opens (sorted indexes are mapped) it holds alone, and lets
// go when it ends. Readers and databases are shared: a lookup that took one
// keeps it alive even if a refresh drops it.
#pragma once

#include <memory>

#include "base/config.h"
#include "retrieval/finder.h"

namespace retrieval {

// The finder "fs" over the configuration's mount points (its root where
// none are named). Its tables and the files that make and search them are
// store/retrieval's own (detail/fsfinder.h).
std::shared_ptr<Finder> NewFSFinder(const base::Configuration& cfg);

}  // namespace retrieval
