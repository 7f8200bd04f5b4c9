/*
 * Turns the compose page's fields into directories on disk and hands the finished job to the
 * engine. The MessageSheet carries the state between calls: SaveDraft fills sheet->job from the
 * fields, and SendMessage then validates and packs that job, so a send without a save before it
 * would work on stale receivers and text. The first letter of a directory name tells its stage,
 * "T" while it is first filled and "Q" once it is complete; the rename between the two comes after
 * the files are written.
 */
#include "frontend/send_message.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "codec/checksum.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/receivers.h"
#include "log/log.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/build_lock.h"
#include "store/contacts.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/text_utils.h"

namespace {

constexpr const char* kCaption = "Cargolane";

int Refuse(int code, const std::string& text) {
  EngineMessageBox(text, kCaption, KT_MB_OK);
  return code;
}

// "T1700000000.7" with 'Q' gives "Q1700000000.7": the time part stays, which ties a draft to the
// outgoing job made from it. An empty name stays empty.
std::string WithFirst(const std::string& jobDir, char first) {
  std::string out = jobDir;
  if (!out.empty()) out[0] = first;
  return out;
}

std::string DropCarriageReturns(const std::string& text) {
  std::string out;
  StripCr(text.c_str(), &out);
  return out;
}

}  // namespace

int64_t AttachmentSize(const std::string& path) {
  KTStatInfo st;
  if (KTLstat(path, &st) != 0 || st.isLink) return -1;
  if (st.isDir) return GetDirSize(path, 1);
  if (!st.isRegular) return -1;
  return st.size;
}

void AppendAttachments(AttachmentList& list, const std::vector<std::string>& paths,
                       const std::vector<int64_t>& sizes) {
  // i walks the paths and list.count the filled slots. They drift apart once a path is skipped, so
  // a size is looked up by i and stored by list.count.
  for (size_t i = 0; i < paths.size() && list.count < kMaxMessageAttachments; ++i) {
    if (paths[i].size() > kAttNameCap) continue;
    int64_t size = i < sizes.size() ? sizes[i] : 0;
    list.names[list.count] = paths[i];
    // The slot is 32 bits wide: 3000000000 is stored as 2147483647 and -1 as 0. SendMessage adds
    // up the 64-bit sizes of the fields, not these.
    list.sizes[list.count] = static_cast<int32_t>(size < 0 ? 0 : (size > INT32_MAX ? INT32_MAX : size));
    ++list.count;
  }
}

void NewDraft(MessageSheet* sheet) {
  sheet->folder = kFolderDrafts;
  sheet->account.clear();
  sheet->mode = 2;
  sheet->editable = true;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char name[64];
  // The milliseconds are not padded: 1700000000007 ms gives "T1700000000.7". NextDraftName reads
  // the part after the dot as a plain number, so both agree on it.
  std::snprintf(name, sizeof name, "T%lld.%lld", ms / 1000, ms % 1000);
  sheet->jobDir = name;
  sheet->claimed = false;
  FreeJob(&sheet->job);
  InitJob(&sheet->job);
  NewAttachmentList(&sheet->job);
  SetJobText(sheet->job.jobId, sheet->jobDir, kJobIdCap);
  sheet->modified = true;
}

void LoadMessage(MessageSheet* sheet, const std::string& root, const std::string& account,
                 const std::string& folder, const std::string& jobDir, int standalone) {
  sheet->account = account;
  sheet->folder = folder;
  sheet->jobDir = jobDir;
  // The directory is already in the store, so a later SaveDraft keeps this name and skips the
  // reservation.
  sheet->claimed = true;
  sheet->mode = (folder == kFolderInbox || folder == kFolderIncoming) ? 1 : 2;
  sheet->editable = folder == kFolderDrafts && standalone == 0;
  FreeJob(&sheet->job);
  InitJob(&sheet->job);
  std::string path;
  if (MakeJobFilePath(root, account, folder, jobDir, kJobInfoFile, path) == 0)
    getJobFromFile(path, &sheet->job);
  if (MakeJobFilePath(root, account, folder, jobDir, kJobLetterFile, path) == 0)
    ReadLetter(path, &sheet->job);
  if (sheet->editable) sheet->modified = true;
}

namespace {

constexpr int kDraftNameTries = 1000;  // a second's worth of milliseconds

// The name one millisecond after a "T<seconds>.<ms>" name.
std::string NextDraftName(const std::string& name) {
  long long seconds = 0;
  long long ms = 0;
  // The length is tested first because the scan starts at the second character. A name without two
  // numbers falls back to the current second.
  if (name.size() < 2 || std::sscanf(name.c_str() + 1, "%lld.%lld", &seconds, &ms) != 2) {
    seconds = static_cast<long long>(std::time(nullptr));
    ms = 0;
  }
  // "T1700000000.999" becomes "T1700000001.0".
  if (++ms >= 1000) {
    ms = 0;
    ++seconds;
  }
  char next[64];
  std::snprintf(next, sizeof next, "T%lld.%lld", seconds, ms);
  return next;
}

bool Exists(const std::string& root, const std::string& account, const std::string& folder, const std::string& name) {
  std::string path;
  KTStatInfo st;
  return MakeJobPath(root, account, folder, name, path) == 0 && KTLstat(path, &st) == 0;
}

// Reserves a new draft's name (SaveDraft). The "T" directory in "Drafts" is the reservation;
// another command holding the same name has always one of its four directories in place (it only
// ever renames one into the next before it lets the previous go), and they are looked at in that
// order, so it cannot slip by. 0, or -1.
int ClaimDraftName(MessageSheet* sheet, const std::string& root, const std::string& sender) {
  if (sheet->claimed) return 0;
  std::string name = WithFirst(sheet->jobDir, 'T');
  for (int attempt = 0; attempt < kDraftNameTries; ++attempt, name = NextDraftName(name)) {
    std::string dir;
    if (MakeJobPath(root, sheet->account, sheet->folder, name, dir) != 0) return -1;
    if (KTMkDir(dir, 0755) != 0) {
      // An existing directory means that the name is taken, and the loop header steps to the next
      // one; another error ends the search. errno is read before another call can change it.
      if (errno == EEXIST) continue;
      LogSysError("mkdir");
      return -1;
    }
    // From here a second command that tries this name fails at its own KTMkDir. What remains is a
    // command that got further with it, whose draft is already saved or whose job is already in
    // "Outgoing".
    const std::string qName = WithFirst(name, 'Q');
    if (Exists(root, sheet->account, sheet->folder, qName) ||
        (IsStoreComponent(sender) && (Exists(root, sender, kFolderOutgoing, name) ||
                                      Exists(root, sender, kFolderOutgoing, qName)))) {
      // Nothing has been written into it yet. Left in place, it would block the name for later
      // drafts.
      KTRmDir(dir);
      continue;
    }
    if (name != sheet->jobDir) Log(20, "draft name [%s] taken, using [%s]\n", sheet->jobDir.c_str(), name.c_str());
    sheet->jobDir = name;
    sheet->claimed = true;
    return 0;
  }
  Log(40, "no free name for a new draft after [%s]\n", sheet->jobDir.c_str());
  return -1;
}

}  // namespace

// A first save fills the "T" directory and ends with the rename to "Q". A save after that finds
// jobDir at its "Q" name, rewrites both files in place and has nothing left to rename.
int SaveDraft(MessageSheet* sheet, const std::string& root, const DraftFields& fields) {
  if (ClaimDraftName(sheet, root, fields.from) != 0) return -1;
  std::string dir;
  if (MakeJobPath(root, sheet->account, sheet->folder, sheet->jobDir, dir) != 0) return -1;
  KTStatInfo st;
  if (KTStat(dir, &st) != 0) KTMkDir(dir, 0755);
  std::string infoPath;
  if (JoinPath(dir, kJobInfoFile, infoPath) != 0) return -2;

  Job& job = sheet->job;
  // The job is rebuilt from the fields alone, so receivers or attachments taken off the page do
  // not survive from the last save.
  FreeJob(&job);
  InitJob(&job);
  SetJobText(job.jobId, sheet->jobDir, kJobIdCap);
  SetJobText(job.senderEmail, fields.from, kJobTextCap);
  SetJobText(job.senderAcct, fields.from + "/PC", kJobTextCap);
  ParseReceivers(fields.receivers, &job);
  job.dataRouterIp.clear();
  job.checksum.clear();
  job.fileSize = 0;
  NewAttachmentList(&job);
  AppendAttachments(*job.attachments, fields.attachmentPaths, fields.attachmentSizes);
  job.uIndex = -1;
  WriteJobInfo(&job, infoPath);

  job.subject = fields.subject.substr(0, kSubjectCap);
  job.body = DropCarriageReturns(fields.body);
  std::string letterPath;
  if (JoinPath(dir, kJobLetterFile, letterPath) == 0) WriteLetter(job.subject, job.body, letterPath);

  std::string oldPath;
  std::string newPath;
  if (MakeJobPath(root, sheet->account, sheet->folder, sheet->jobDir, oldPath) != 0) return -3;
  sheet->jobDir = WithFirst(sheet->jobDir, 'Q');
  if (MakeJobPath(root, sheet->account, sheet->folder, sheet->jobDir, newPath) != 0) return -4;
  if (oldPath != newPath && KTRenameNoReplace(oldPath, newPath) != 0) return -5;
  sheet->modified = false;
  return 0;
}

std::string UnexaminableAttachment(const AttachmentList& list) {
  // Entry 0 is the letter, written just before.
  for (int i = 1; i < list.count; ++i) {
    KTStatInfo st;
    if (KTLstat(list.names[i], &st) != 0 || st.isLink || (!st.isDir && !st.isRegular)) return list.names[i];
  }
  return {};
}

std::string PackFailureText(int code, const std::string& badName) {
  if (code == KT_PKG_NAME_UNSENDABLE) {
    return "Sorry, \"" + badName +
           "\" can't be sent: its name holds a backslash (or begins with a drive such as \"C:\"), which "
           "the receiver would read as another path. Please rename it and send again.";
  }
  switch (code) {
    case KT_ERROR_PACKAGE_TOO_BIG:
      return "Sorry, even Cargolane has its limits. The package size should be less than two gigabytes.";
    case KT_ERROR_CANCELLED:
      return "";
    case KT_ERROR_OPEN:
      return "Sorry, couldn't open a file on the disk.";
    case KT_ERROR_DISK_WRITE:
      return "Sorry, couldn't write to the package file.";
    case -460:
      if (!badName.empty()) {
        return "Sorry, couldn't get information of the file \"" + badName +
               "\". Maybe it was moved or deleted, or you have international characters in the file name? "
               "Please attach it again.";
      }
      return "Sorry, couldn't get information of a file. Maybe you have international characters in the file "
             "name?";
    default: {
      char text[96];
      // SendMessage recognises this text by its first words, "Failed to pack", and logs it; a new
      // wording needs a change to that test too.
      std::snprintf(text, sizeof text, "Failed to pack attachments, error code = %d\n", code);
      return text;
    }
  }
}

int SendMessage(MessageSheet* sheet, const std::string& root, const DraftFields& fields,
                PackageProgressFn progress, void* ctx, std::string* queuedDir) {
  Job& job = sheet->job;
  // The job holds at most kMaxReceivers: a longer To text would lose the others without a word.
  if (const int count = CountReceivers(fields.receivers); count > kMaxReceivers) {
    return Refuse(kSendTooManyReceivers, TooManyReceiversText(count));
  }
  // Bounds the index into receiverEmail in both loops below, whatever count the job carries.
  const int n = job.nReceivers < kMaxReceivers ? job.nReceivers : kMaxReceivers;
  for (int i = 0; i < n; ++i) {
    // Whole addresses, case ignored: "ann@example.net" is not "joann@example.net".
    if (!fields.from.empty() && EqualsNoCase(job.receiverEmail[i], fields.from)) {
      return Refuse(kSendSelf,
                    "Sorry, you can't send a Cargolane to yourself. Please enter another recipient");
    }
  }
  if (n <= 0) return Refuse(kSendNoReceiver, "Sorry, you must enter an address to send your Cargolane");
  for (int i = 0; i < n; ++i) {
    if (!IsEmailAddress(job.receiverEmail[i])) {
      return Refuse(kSendBadAddress, "Sorry, but that's not a valid email address. Please re-enter.");
    }
  }
  // Summed in 64 bits so that the total can pass the limit and still be compared: two files of
  // 1200000000 bytes make 2400000000, above 2147483647, and are refused. A size of -1 counts as 0.
  int64_t total = 0;
  for (int64_t size : fields.attachmentSizes) total += size > 0 ? size : 0;
  if (total > kMaxMessageBytes) {
    return Refuse(
        kSendTooBig,
        "Sorry, even Cargolane has its limits. The package size should be less than two gigabytes.");
  }
  if (!job.subject || job.subject->empty()) {
    Log(20, "subject length is 0\n");
    int answer = EngineAskBox("Your message does not include a subject. Click OK to send anyway.", kCaption,
                              KT_MB_YESNO);
    if (answer == KT_IDNO) {
      Log(20, "user chose to not to send mail without a subject");
      return kSendDeclined;
    }
    Log(20, "user chose to send a mail without a subject");
  }

  const std::string tName = WithFirst(sheet->jobDir, 'T');
  const std::string qName = WithFirst(sheet->jobDir, 'Q');
  std::string dir;
  if (MakeJobPath(root, job.senderEmail, kFolderOutgoing, tName, dir) != 0) return -1;
  // Held until the job is handed over: an engine starting meanwhile leaves the directory alone.
  JobBuildLock building;
  if (building.Begin(dir) != 0) return -1;
  std::string letterPath;
  std::string dataPath;
  std::string infoPath;
  if (JoinPath(dir, kJobLetterFile, letterPath) != 0 || JoinPath(dir, kJobDataFile, dataPath) != 0) return -1;
  WriteLetter(job.subject, job.body, letterPath);
  if (!job.attachments) NewAttachmentList(&job);
  AttachmentList& list = *job.attachments;
  // The letter travels in the package as entry 0, in the slot that kMaxMessageAttachments leaves
  // free. The list belongs to the sheet, so PopAttachment has to take the letter out again whether
  // the packing succeeds or fails.
  if (PushAttachment(letterPath, &list) != 0) return -2;

  sheet->sending = true;
  // The package is summed while it is written: no pass of its own over the file.
  PackageChecksumBuilder sum;
  std::string badName;
  // A negative result is an error code, otherwise it is the package size in bytes. OnWrite feeds
  // the written bytes to sum, and cancel is passed by address so that a change made during the
  // packing can be seen.
  int rc = PackFiles(dataPath, list.count, list.names.data(), list.sizes.data(), progress, ctx, &sheet->cancel,
                     PackageChecksumBuilder::OnWrite, &sum, &badName);
  sheet->sending = false;
  // Looked up while the letter is still entry 0: after PopAttachment the first real attachment
  // would sit there and be skipped.
  if (rc == -460 && badName.empty()) badName = UnexaminableAttachment(list);
  if (rc < 0) {
    Log(40, "packaging returns %d", rc);
    std::string text = PackFailureText(rc, badName);
    if (!text.empty()) {
      if (text.rfind("Failed to pack", 0) == 0) Log(40, "%s", text.c_str());
      EngineMessageBox(text, kCaption, KT_MB_OK);
    }
    PopAttachment(&list);
    return kSendDeclined;
  }
  // Done before WriteJobInfo, so that the job it is given holds the user's attachments without the
  // letter.
  PopAttachment(&list);
  job.fileSize = rc;

  std::string checksum;
  if (!sum.Text(rc, checksum)) GetFileChecksum(dataPath, checksum);
  SetJobText(job.checksum, checksum, kJobTextCap);
  // The digest comes from the same writes; only packing that did not hand them over in the
  // writer's order leaves the file to be read for it.
  std::string digest;
  if (!sum.Digest(rc, digest)) FilePackageDigest(dataPath, digest);
  job.packageDigest = IsKnownPackageDigest(digest) ? digest : std::string();

  if (JoinPath(dir, kJobInfoFile, infoPath) != 0) return -3;
  job.uIndex = -1;
  // A failure here leaves the directory under its "T" name, so the engine does not pick up a job
  // without its info.
  if (WriteJobInfo(&job, infoPath) != 0) {
    return Refuse(kSendNoInfo, "Failed to save Cargolane information on a disk file!");
  }

  std::string oldPath;
  std::string newPath;
  if (MakeJobPath(root, job.senderEmail, kFolderOutgoing, tName, oldPath) != 0) return -4;
  if (MakeJobPath(root, job.senderEmail, kFolderOutgoing, qName, newPath) != 0) return -5;
  // Comes after letter, data and info are written, since the new name is what makes the job
  // visible to the engine.
  if (KTRenameNoReplace(oldPath, newPath) != 0) {
    EngineMessageBox("Sorry somehow I couldn't rename a directory", kCaption, KT_MB_OK);
    Log(40, "old path is [%s] and new path is [%s]", oldPath.c_str(), newPath.c_str());
    return kSendRenameFailed;
  }

  std::string draftPath;
  // The draft goes once the job is queued, so a failure before this point leaves it for another
  // try. This must also precede LoadMessage, which points account, folder and jobDir at the sent
  // job.
  if (MakeJobPath(root, sheet->account, sheet->folder, sheet->jobDir, draftPath) == 0) {
    KTStatInfo draftStat;
    if (KTLstat(draftPath, &draftStat) == 0) RemoveTree(draftPath);
  }
  // A copy, because LoadMessage frees the job that holds this text.
  const std::string sender = job.senderEmail;
  LoadMessage(sheet, root, sender, kFolderOutgoing, qName, 1);
  AddContactsFromMessage(root.c_str(), kContactFileName, &sheet->job);
  sheet->modified = false;
  // Set after the rename, so that the scan it asks for finds the job under its final name.
  SetNeedSync();
  if (queuedDir) *queuedDir = newPath;
  return 0;
}
