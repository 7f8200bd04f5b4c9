// Package download: the job's package comes from its data router piece by piece into "data" in
// the job's jobDir. Every step asks for the bytes after those the local file holds, so the file's
// length is the download's progress and a download broken off anywhere resumes from it.
//
// The package file is opened for appending (created when missing, unbuffered) on the first piece
// that carries data and kept in the job's dataFile until the worker closes it. Nothing is written
// before a reply has been checked whole (size, payload, checksum, offset), so a broken or hostile
// reply leaves the file as it was.
//
// Threads: only the job's worker thread runs DownloadStep and VerifyDownload for that job.
#pragma once

#include "model/job.h"
#include "transfer/download_piece.h"

// One request/reply step on the job's data connection (ConnectDataSock first); withLogin as for
// DRWritePacket. Returns 0 (a piece was stored), 50 (JOB_TRANSFERRED: the router reports the end;
// the file is forced to disk), -10 (an inconsistent reply: size out of range, checksum, offset;
// or a payload cipher that cannot be keyed), -150 (the request was not completely sent), -160
// (the reply header or its payload did not arrive), -240 (KT_ERROR_FILE: the package file cannot
// be opened), -250 (KT_ERROR_DISK_WRITE: a short write; the file is closed and keeps what was
// written), -470 (KT_ERROR_SEEK), -560 (KT_ERROR_DISK_FULL: 4096 KiB or less free, or unknown).
int DownloadStep(Job* job, int withLogin);

// 60 (JOB_VERIFIED) when the file checksum of the job's "data" equals the job's checksum text,
// -331 (JOB_CHECKSUM_FAILED) otherwise. A package file that does not exist counts as empty (its
// checksum is "0": the router reported the end before any byte); one that exists but cannot be
// read fails. When this thread's transfer moved every byte of the file in order, the checksum is
// the one summed on the way (transfer/package_sum.h) and the file is not read again. A job with a
// known package digest (codec/package_digest.h) must match it as well, summed the same way; a
// differing digest is -331 like a differing checksum. Without a digest the checksum alone decides.
int VerifyDownload(Job* job);
