// Reading packages (layout in store/package_format.h).
//
// A package comes from another person, so everything it holds is checked before it is used.
// Names in the header and paths in folder streams are split on both separators and refused when
// they are absolute, name a drive, have an empty, "." or ".." component or hold a zero byte; a
// top-level entry's name must be one plain name. Unpacking never writes through a symbolic link
// that already exists below the target (store/confined_dir.h) and never leaves the target. A size
// that reaches past the end of the package or of its entry is a read failure, found before the
// file is created. Every refusal logs a line naming the entry.
//
// All functions run on the calling thread and keep no state between calls; every file they open
// is closed again before they return. Files written before a failure stay in the target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "store/package_format.h"

struct Job;

// Reads the header at the current position of stream into header. Returns the header length, or
// -2 when the stream ends while the count or a nameLen is read or the count exceeds 51, -3 when
// it ends within a name or a nameLen exceeds 2049, -4 when it ends within a size.
int ReadPackageHeader(FILE* stream, PackageHeader* header);

// 0 when header can be used: 1 to 51 entries, every name one plain name (a folder's after its
// leading backslash), sizes adding up to less than 0x7FFFFFFF. Otherwise -2, logged.
int CheckPackageHeader(const PackageHeader& header);

// Writes every entry except entry 0 (the letter) into targetDir; an existing file of the same
// name is overwritten. progress is optional. Returns 0, or
//   -1  the package cannot be opened
//   -2  bad header (unreadable, or refused by CheckPackageHeader)
//   -3  an output file cannot be created (also: it is reached through a symbolic link)
//   -4  read failure (the package is shorter than its header says)
//   -5  write failure
//   -25 a folder stream failed (its own code is logged)
int UnpackFiles(const std::string& targetDir, const std::string& packagePath, PackageProgressFn progress,
                void* ctx);

// Unpacks the folder stream at the current position of stream into targetDir (created when
// missing), reading at most limit bytes. Progress percentages are (bytes consumed + base) of
// total. Returns the number of bytes consumed, or -10 (bad magic), -1 (bad record type, or an
// output file cannot be created), -2 (a bad path or path length), -4 (read failure, also a file
// size past the limit), -5 (write failure), -6 (a folder cannot be created).
int64_t UnpackDir(FILE* stream, const std::string& targetDir, PackageProgressFn progress, void* ctx,
                  int64_t base, int64_t total, int64_t limit);

// Writes entry 0 to letterPath. Returns 0, -1 (package cannot be opened), -2 (bad header), -3
// (letterPath cannot be opened for writing), -4 (read failure; a package shorter than its letter
// is found before letterPath is created), -5 (write failure).
int ExtractLetter(const std::string& packagePath, const std::string& letterPath);

// Gives job a new attachment list filled from the header: attachment k gets the name and size of
// entry k+1 (a folder's name keeps its leading backslash). Returns 0, -1 (cannot open) or -2 (bad
// header; the job's list is left as it was).
int LoadAttachmentList(const std::string& packagePath, Job* job);
