// The directory walk both sync passes make over a watched folder.
#pragma once

#include <functional>
#include <string>

#include "platform/file_layer.h"

using SyncEntryVisitor =
    std::function<void(const std::string& name, const std::string& path, const KTStatInfo& info)>;

// Lists folder and hands each entry, joined to its path and lstat'ed, to visit. An entry that
// cannot be stat'ed is logged ("can't stat %s, errno =%d, last error = %d\n") and unlinked
// instead. Returns 0 when the listing ran to its end; -1 when folder cannot be opened (logged
// "no dir [%s] found\n") or the listing broke off (logged "last error is %d\n").
int VisitSyncEntries(const std::string& folder, const SyncEntryVisitor& visit);
