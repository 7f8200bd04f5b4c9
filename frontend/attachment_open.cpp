#include "frontend/attachment_open.h"

#include "engine/message_box.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {
constexpr const char* kCaption = "Cargolane";
}

int AttachmentPlaceOf(const std::string& root, const std::string& account, const std::string& folder,
                      const std::string& jobDir, AttachmentPlace* place) {
  if (MakeJobFilePath(root, account, folder, jobDir, kJobFilesDir, place->filesPath) != 0) return -1;
  if (MakeJobFilePath(root, account, folder, jobDir, kJobDataFile, place->dataPath) != 0) return -1;
  return 0;
}

bool PackageStillPacked(const AttachmentPlace& place) {
  KTStatInfo st;
  return KTLstat(place.dataPath, &st) == 0 && st.isRegular;
}

void TellUnpackFirst() {
  EngineMessageBox(
      "Looks like we need to unpack the mail package first, and it may take a while. Please click to continue.",
      kCaption, KT_MB_OK);
}

int UnpackForOpening(const AttachmentPlace& place, PackageProgressFn progress, void* ctx) {
  // The result is not checked, since the directory may remain from an earlier try; the lstat below
  // decides, and it also turns down a plain file of that name.
  KTMkDir(place.filesPath, 0755);
  KTStatInfo st;
  if (KTLstat(place.filesPath, &st) != 0 || !st.isDir) {
    EngineMessageBox("Sorry. Couldn't create a directory on your hard drive.", kCaption, KT_MB_OK);
    return -1;
  }
  int rc = UnpackFiles(place.filesPath, place.dataPath, progress, ctx);
  // The package goes only after a complete unpacking, so after a failure PackageStillPacked still
  // answers true and another try is possible.
  if (rc == 0) KTUnlink(place.dataPath);
  return rc;
}

std::string AttachmentPathToOpen(const AttachmentPlace& place, const std::string& rowName, bool unpackFailed) {
  // Leading separators are stripped first: the folder row "\Photos" becomes "Photos".
  std::string name = rowName;
  while (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
  std::string path;
  KTStatInfo st;
  bool plain = !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
               name != "." && name != "..";
  // The disk is asked before unpackFailed, so an attachment written before the unpacking broke off
  // can still be opened.
  if (plain && JoinPath(place.filesPath, name, path) == 0 && KTLstat(path, &st) == 0) return path;
  if (unpackFailed) {
    EngineMessageBox(
        "Sorry, unpacking process failed. The reason could be out of disk space, extremely long file name or "
        "international characters in file name. Please make sure there's enough disk space, and then try save "
        "attachments to C:\\ ",
        kCaption, KT_MB_OK);
  } else {
    EngineMessageBox("Sorry. There is no such file on your hard drive.", kCaption, KT_MB_OK);
  }
  return {};
}

void TellNoApplication() {
  EngineMessageBox("Sorry. There is no application associated with the given file name extension.", kCaption,
                   KT_MB_OK);
}
