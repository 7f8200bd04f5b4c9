// Opening an attachment of a received message ("Inbox"): the package is unpacked into the job
// directory's "files" on first use (and then deleted), after which each attachment is a file or
// folder there that the desktop opens with its application.
//
// The steps are split so that the window can run the unpacking on a worker thread with the
// progress window: AttachmentPlaceOf, then (when PackageStillPacked) TellUnpackFirst and
// UnpackForOpening, then AttachmentPathToOpen and the desktop's open, then TellNoApplication when
// the desktop has no application for it.
//
// Threads: UnpackForOpening may run on a worker thread; the others on the user-interface thread.
#pragma once

#include <string>

#include "package/package_format.h"

struct AttachmentPlace {
  std::string filesPath;  // the job directory's "files"
  std::string dataPath;   // the job directory's "data"
};

// The two paths of the job directory root/account/folder/jobDir. Returns 0, -1 when a path cannot
// be built.
int AttachmentPlaceOf(const std::string& root, const std::string& account, const std::string& folder,
                      const std::string& jobDir, AttachmentPlace* place);

// Whether the package "data" is still there (the attachments were never unpacked here).
bool PackageStillPacked(const AttachmentPlace& place);

// "Looks like we need to unpack the mail package first, and it may take a while. Please click to
// continue."
void TellUnpackFirst();

// Creates "files" (0755) and unpacks "data" into it; "data" is deleted when that succeeded.
// Returns 0; -1 when "files" cannot be created ("Sorry. Couldn't create a directory on your hard
// drive." is shown); UnpackFiles's negative code when the unpacking failed (told later by
// AttachmentPathToOpen).
int UnpackForOpening(const AttachmentPlace& place, PackageProgressFn progress, void* ctx);

// The full path of the attachment listed as rowName (a folder's name begins with a backslash).
// Empty when it does not exist, after telling why: after a failed unpacking (unpackFailed) "Sorry,
// unpacking process failed. ..." else "Sorry. There is no such file on your hard drive.".
std::string AttachmentPathToOpen(const AttachmentPlace& place, const std::string& rowName, bool unpackFailed);

// "Sorry. There is no application associated with the given file name extension."
void TellNoApplication();
