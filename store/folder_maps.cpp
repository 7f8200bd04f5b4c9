#include "store/folder_maps.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "model/engine_lock.h"
#include "model/globals.h"
#include "model/job.h"
#include "store/atomic_save.h"
#include "store/paths.h"
#include "store/text_utils.h"

FolderMapListPtr gIncomingFolderMaps;
FolderMapListPtr gOutgoingFolderMaps;

namespace {

constexpr std::string_view kArrow = "==>";

// The non-empty, trimmed addresses of a comma-separated list.
std::vector<std::string_view> Addresses(std::string_view accounts) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // start may equal the size after a trailing comma; substr then gives an empty piece, which is
  // dropped. "a@x, ,b@y," yields a@x and b@y.
  while (start <= accounts.size()) {
    size_t comma = accounts.find(',', start);
    size_t end = comma == std::string_view::npos ? accounts.size() : comma;
    std::string_view address = TrimBlanks(accounts.substr(start, end - start));
    if (!address.empty()) out.push_back(address);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The owner is a copy of the first account slot at this moment. The map file does not store it, so
// loaded maps take the owner that is current at the load.
std::unique_ptr<FolderMap> NewFolderMap(const std::string& accounts, const std::string& folder) {
  auto map = std::make_unique<FolderMap>();
  map->accounts = accounts;
  map->folder = folder;
  map->ownerEmail = gUsers[0].email.substr(0, kOwnerEmailCap);
  map->ownerAccount = gUsers[0].userAcct.substr(0, kOwnerAccountCap);
  map->lastScan = 0;
  return map;
}

}  // namespace

FolderMapListPtr LoadFolderMaps(const char* root, const char* fileName) {
  if (!root) {
    Log(40, "ktClientRootDir is null\n");
    return nullptr;
  }
  if (!fileName) {
    Log(40, "mappingFileName is null\n");
    return nullptr;
  }
  auto list = std::make_unique<FolderMapList>();
  if (JoinPath(root, fileName, list->path) != 0) {
    Log(40, "can't read from folder map file\n");
    return list;
  }
  std::string text;
  if (ReadWholeFile(list->path, &text) != 0) {
    Log(40, "can't read from folder map file\n");
    return list;
  }
  for (const std::string& line : SplitTextLines(text)) {
    // Only accepted maps count toward the limit; skipped lines do not use up a slot.
    if (list->count >= kMaxFolderMaps) break;
    // The first arrow splits the line. In "/in ==> a@x" it stands at 4, so the folder is the 3
    // characters before the space and the accounts start at 4 + 3 + 1 = 8.
    size_t arrow = line.find(kArrow);
    if (arrow == std::string::npos) continue;
    // The folder ends one character before the arrow, the accounts start one after it.
    std::string folder = line.substr(0, arrow == 0 ? 0 : arrow - 1);
    size_t after = arrow + kArrow.size() + 1;
    std::string accounts = after < line.size() ? line.substr(after) : std::string();
    if (folder.empty() || accounts.empty()) continue;
    bool redundant = false;
    // The earlier line wins. The comparison is byte for byte on the whole accounts text, so the
    // same addresses in another order are not seen as a repeat.
    for (int i = 0; i < list->count && !redundant; ++i) {
      if (list->maps[i]->accounts == accounts) {
        Log(40, "redundant map [%s] in cfg\n", accounts.c_str());
        redundant = true;
      } else if (list->maps[i]->folder == folder) {
        Log(40, "redundant map [%s] in cfg\n", folder.c_str());
        redundant = true;
      }
    }
    if (redundant) continue;
    list->maps[list->count++] = NewFolderMap(accounts, folder);
  }
  return list;
}

int ReloadFolderMaps() {
  EngineLock lock(gFolderMapMutex);
  gIncomingFolderMaps.reset();
  gOutgoingFolderMaps.reset();
  if (KTRootDir.empty()) {
    Log(40, "ktClientRootDir is null\n");
    return -1;
  }
  gIncomingFolderMaps = LoadFolderMaps(KTRootDir.c_str(), kIncomingMapFileName);
  gOutgoingFolderMaps = LoadFolderMaps(KTRootDir.c_str(), kOutgoingMapFileName);
  return 0;
}

int AddFolderMap(FolderMapList* list, const char* accounts, const char* folder) {
  EngineLock lock(gFolderMapMutex);
  if (!list || list->count >= kMaxFolderMaps) return -1;
  if (!accounts || !folder) return -2;
  std::string_view a = accounts, f = folder;
  if (a.empty() || f.empty() || a.find_first_of("\r\n") != std::string_view::npos ||
      f.find_first_of("\r\n") != std::string_view::npos || f.find(kArrow) != std::string_view::npos) {
    Log(40, "map of [%s] not added: the map file cannot hold it\n", folder);
    return -2;
  }
  list->maps[list->count++] = NewFolderMap(accounts, folder);
  return 0;
}

int RemoveFolderMap(FolderMapList* list, const char* accounts, const char* folder) {
  EngineLock lock(gFolderMapMutex);
  if (!list) return -1;
  if (!accounts || !folder) return 0;
  for (int i = 0; i < list->count; ++i) {
    const FolderMap* map = list->maps[i].get();
    if (!map || map->accounts != accounts || map->folder != folder) continue;
    int last = list->count - 1;
    if (i != last) list->maps[i] = std::move(list->maps[last]);
    list->maps[last].reset();
    --list->count;
    break;
  }
  return 0;
}

namespace {

// SaveFolderMaps with gFolderMapMutex held by the caller.
int SaveFolderMapsLocked(FolderMapList* list) {
  if (!list) return -1;
  auto end = list->maps.begin() + std::clamp(list->count, 0, kMaxFolderMaps);
  std::sort(list->maps.begin(), end,
            [](const std::unique_ptr<FolderMap>& x, const std::unique_ptr<FolderMap>& y) {
              if (!x || !y) return static_cast<bool>(x) && !y;
              return x->folder < y->folder;
            });
  std::string text;
  for (auto it = list->maps.begin(); it != end; ++it) {
    if (*it) text += (*it)->folder + " ==> " + (*it)->accounts + '\n';
  }
  if (AtomicSave(list->path, text) != 0) return -2;
  return 0;
}

bool SameMap(const FolderMap& a, const FolderMap& b) {
  return a.folder == b.folder && a.accounts == b.accounts;
}

FolderMap* FindSameMap(const FolderMapList* list, const FolderMap& map) {
  if (!list) return nullptr;
  for (int i = 0; i < list->count; ++i) {
    if (list->maps[i] && SameMap(*list->maps[i], map)) return list->maps[i].get();
  }
  return nullptr;
}

FolderMapListPtr& EngineList(bool outgoing) {
  return outgoing ? gOutgoingFolderMaps : gIncomingFolderMaps;
}

FolderMapListPtr CopyList(const FolderMapList& list) {
  auto copy = std::make_unique<FolderMapList>();
  copy->path = list.path;
  for (int i = 0; i < list.count && i < kMaxFolderMaps; ++i) {
    if (list.maps[i]) copy->maps[copy->count++] = std::make_unique<FolderMap>(*list.maps[i]);
  }
  return copy;
}

}  // namespace

int SaveFolderMaps(FolderMapList* list) {
  EngineLock lock(gFolderMapMutex);
  return SaveFolderMapsLocked(list);
}

FolderMapListPtr CopyEngineFolderMaps(bool outgoing) {
  EngineLock lock(gFolderMapMutex);
  const FolderMapListPtr& list = EngineList(outgoing);
  return list ? CopyList(*list) : nullptr;
}

void NoteFolderMapScanned(bool outgoing, const FolderMap& map, uint32_t now) {
  EngineLock lock(gFolderMapMutex);
  if (FolderMap* mine = FindSameMap(EngineList(outgoing).get(), map)) mine->lastScan = now;
}

int IncomingMapsNameSender(const char* senderEmail) {
  if (!senderEmail) return 0;
  EngineLock lock(gFolderMapMutex);
  const FolderMapList* list = gIncomingFolderMaps.get();
  if (!list) return 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->maps[i] && MapNamesSender(*list->maps[i], senderEmail)) return 1;
  }
  return 0;
}

int MergeFolderMapEdits(bool outgoing, const FolderMapList& base, const FolderMapList& edited,
                        std::vector<std::string>* refused) {
  EngineLock lock(gFolderMapMutex);
  if (KTRootDir.empty()) {
    Log(40, "ktClientRootDir is null\n");
    return -1;
  }
  // The file as it is now: another program may have changed it since base was taken, whether
  // or not the engine has re-read it.
  FolderMapListPtr merged = LoadFolderMaps(KTRootDir.c_str(), outgoing ? kOutgoingMapFileName : kIncomingMapFileName);
  if (!merged) return -1;
  for (int i = 0; i < base.count; ++i) {
    const FolderMap* old = base.maps[i].get();
    if (!old || FindSameMap(&edited, *old)) continue;
    for (int j = 0; j < merged->count; ++j) {
      if (!SameMap(*merged->maps[j], *old)) continue;
      const int last = merged->count - 1;
      if (j != last) merged->maps[j] = std::move(merged->maps[last]);
      merged->maps[last].reset();
      --merged->count;
      break;
    }
  }
  int result = 0;
  for (int i = 0; i < edited.count; ++i) {
    const FolderMap* added = edited.maps[i].get();
    if (!added || FindSameMap(&base, *added) || FindSameMap(merged.get(), *added)) continue;
    bool clash = merged->count >= kMaxFolderMaps;
    for (int j = 0; j < merged->count && !clash; ++j) {
      clash = merged->maps[j]->folder == added->folder || merged->maps[j]->accounts == added->accounts;
    }
    if (clash) {
      Log(40, "map of [%s] not added: the maps changed meanwhile\n", added->folder.c_str());
      if (refused) refused->push_back(added->folder);
      result = 1;
      continue;
    }
    merged->maps[merged->count++] = std::make_unique<FolderMap>(*added);
  }
  if (int rc = SaveFolderMapsLocked(merged.get()); rc != 0) return rc;
  // The engine's list follows at once; a map it already had keeps its last scan.
  FolderMapListPtr& engine = EngineList(outgoing);
  for (int i = 0; i < merged->count; ++i) {
    if (const FolderMap* known = FindSameMap(engine.get(), *merged->maps[i])) merged->maps[i]->lastScan = known->lastScan;
  }
  engine = std::move(merged);
  return result;
}

void FreeFolderMapList(FolderMapListPtr& list) {
  list.reset();
}

int MapNamesSender(const FolderMap& map, std::string_view sender) {
  std::string_view wanted = TrimBlanks(sender);
  if (wanted.empty()) return 0;
  for (std::string_view address : Addresses(map.accounts)) {
    // Whole addresses are compared, so "a@x" does not match an entry "ba@x".
    if (EqualsNoCase(address, wanted)) return 1;
  }
  return 0;
}

int IsSenderMapped(const FolderMapList* list, const char* senderEmail) {
  if (!senderEmail) return 0;
  EngineLock lock(gFolderMapMutex);
  if (!list) return 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->maps[i] && MapNamesSender(*list->maps[i], senderEmail)) return 1;
  }
  return 0;
}

int SplitMapReceivers(std::string_view accounts, Job* job) {
  if (!job) return 0;
  std::vector<std::string_view> addresses = Addresses(accounts);
  if (addresses.size() > static_cast<size_t>(kMaxReceivers)) {
    Log(40, "addr list %d too big, stop it here\n", kMaxReceivers);
    // Cut before the loop, which keeps n inside the receiver arrays of the job.
    addresses.resize(kMaxReceivers);
  }
  int n = 0;
  for (std::string_view address : addresses) {
    SetJobText(job->receiverEmail[n], address, kJobTextCap);
    SetJobText(job->receiverAcct[n], std::string(address) + "/PC", kJobTextCap);
    ++n;
  }
  // Set last, to the number of slots filled; slots beyond it keep their earlier contents.
  job->nReceivers = n;
  return n;
}
