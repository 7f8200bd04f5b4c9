// The layout of the mail store and the operations on its directories.
//
// Under the mail root (KTRootDir) live the engine's own files, the "Drafts" directory (built with an
// empty account component: root//Drafts) and one account store per account, named by the account's
// e-mail address exactly as the account file holds it. Each account store holds the five folders
// "Inbox", "Sent", "Incoming", "Outgoing" and "Temp"; each message in them is a job directory whose
// files are "info", "info.state", "letter", "data" and the directory "files".
//
// Components that name one directory level (an e-mail address, a folder, a job name) must be one
// path component: not empty, not "." or "..", without a separator. The removal and move functions
// refuse other names, so a bad name can never reach a directory outside the one meant.
//
// Threads: none of these functions takes a lock. The engine holds gJobMutex around every move and
// removal in "Incoming" and "Outgoing"; the incoming folder sync moves jobs out of "Temp" under the
// folder-map mutex. MakeAccountStore changes the process's current directory.
#pragma once

#include <cstdint>
#include <string>

struct Job;

// Folders of an account store, in the order MakeAccountStore creates them, and the drafts folder
// of the mail root.
inline constexpr char kFolderInbox[] = "Inbox";
inline constexpr char kFolderSent[] = "Sent";
inline constexpr char kFolderIncoming[] = "Incoming";
inline constexpr char kFolderOutgoing[] = "Outgoing";
inline constexpr char kFolderTemp[] = "Temp";
inline constexpr char kFolderDrafts[] = "Drafts";

// Entries of a job directory.
inline constexpr char kJobInfoFile[] = "info";         // the job info file, at most 8192 bytes
inline constexpr char kJobStateFile[] = "info.state";  // the transfer state, optional
inline constexpr char kJobLetterFile[] = "letter";     // the message text
inline constexpr char kJobDataFile[] = "data";         // the package
inline constexpr char kJobFilesDir[] = "files";        // the unpacked attachments (a directory)

// True when name is usable as one path component: not empty, not "." or "..", no separator.
bool IsStoreComponent(const std::string& name);

// Creates the mail root (mode 0700) when stat fails, makes it the current directory, then creates
// the account store root/email and its five folders wherever they are missing; an existing store is
// left unchanged and creation failures are silent. Returns 0; -1 (logged) when email is not one
// path component. When the root cannot be made the current directory, logs "chdir [%s] failed" and
// ends the process with status 1.
int MakeAccountStore(const std::string& root, const std::string& email);

// Deletes the file tree at path and returns 0, or -1 on failure. A directory is first renamed to
// path + ".rm" (so that a half-deleted tree is never mistaken for a job) and deleted under that
// name; when the rename fails (a leftover ".rm" tree), it is deleted under its own name. Symbolic
// links are never followed: a link is removed, never what it points to. A path that is a file or a
// link is simply deleted. A path that does not exist gives -1.
int RemoveTree(const std::string& path);

// RemoveTree of root/email. -1 (logged) when email is not one path component.
int RemoveAccountStore(const std::string& root, const std::string& email);

// RemoveTree of root/email/folder/job. email may be empty (drafts: root//Drafts/job); folder and
// job must be path components. Returns what RemoveTree returns, -1 for a refused name.
int RemoveJobDir(const std::string& root, const std::string& email, const std::string& folder,
                 const std::string& job);

// Moves the job directory srcJobDir (.../account/folder/jobName) to the sibling folder dstFolder
// of the same account store under the name jobName (a symbolic link or a file standing at that
// name is renamed aside to the name + ".aside", logged, and never written through): "info" is
// copied (CopySmallFile) and then deleted, "info.state", "letter" and "data" are renamed; dropData
// 1 deletes "data" instead.
// Single-file failures are logged and the remaining steps still run (a missing "letter" is silent
// when moving from "Incoming" to "Temp"). Finally srcJobDir is removed.
// Returns 0; -280 when the target directory cannot be created (nothing moved, also for a jobName
// or dstFolder that is not one path component); -290 when srcJobDir cannot be removed afterwards.
int MoveJob(const std::string& jobName, const std::string& srcJobDir, const std::string& dstFolder,
            int dropData);
// The same, with the job's jobId as jobName.
int MoveJob(const Job* job, const std::string& srcJobDir, const std::string& dstFolder, int dropData);

// A symbolic link or a file standing at path, where a directory of the store is to be, is renamed
// aside to path + ".aside" (".aside2" ... when taken), logged, never followed. Returns 0 when path
// is free or a real directory afterwards, -1 when the entry could not be moved.
int SetAsideNonFolder(const std::string& path);

// Free space available to the calling user on the volume of path, in KiB (low 32 bits). Stores it
// in *out (when out is given) and returns it; returns -1 and leaves *out unchanged when the query
// fails.
int64_t GetFreeDiskKB(const std::string& path, uint32_t* out);

// Number of entries in dir, "." and ".." not counted; 0 (logged "no dir [%s] found") when dir cannot
// be listed.
int CountDirEntries(const std::string& dir);
