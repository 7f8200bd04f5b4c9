/*
 * Walks one folder and gives a callback the name, joined path and lstat result of its entries
 * while the listing is still open.
 */
#include "foldersync/sync_entries.h"

#include <cerrno>

#include "log/log.h"
#include "store/paths.h"

int VisitSyncEntries(const std::string& folder, const SyncEntryVisitor& visit) {
  KTDir dir;
  if (dir.Open(folder) != 0) {
    Log(40, "no dir [%s] found\n", folder.c_str());
    return -1;
  }
  std::string name;
  int more;
  while ((more = dir.Next(&name)) == 1) {
    std::string path;
    if (JoinPath(folder, name, path) < 0) continue;
    KTStatInfo info;
    if (KTLstat(path, &info) != 0) {
      // Copied before Log runs, because calls inside it may overwrite errno.
      int err = errno;
      Log(40, "can't stat %s, errno =%d, last error = %d\n", path.c_str(), err, err);
      KTUnlink(path);
      continue;
    }
    visit(name, path, info);
  }
  if (more < 0) {
    Log(40, "last error is %d\n", errno);
    return -1;
  }
  return 0;
}
