// Package upload: the job's package file ("data" in its jobDir) goes to its data router in
// chunks of at most 8192 bytes, each confirmed before the next is read, so that an upload broken
// off anywhere resumes where the router's confirmed bytes end.
//
// The job's fileOffset is -1 while the resume point is unknown (a fresh job, a lost chunk reply,
// an ack for another offset); the next step then asks the router (offset -1, size 0) and takes its
// answer. Otherwise fileOffset is the number of bytes the router has confirmed. The package file
// is opened read-only on the first chunk and kept in the job's dataFile until the worker closes
// it; its size is read from the file system whenever it is needed.
//
// Threads: only the job's worker thread runs UploadStep for that job.
#pragma once

#include "model/job.h"

// One request/reply step on the job's data connection (ConnectDataSock first); withLogin as
// for DRWritePacket. Returns 0 (call again), 50 (JOB_TRANSFERRED: every byte confirmed), -10
// (an inconsistent answer: checksum, offset or size; or a payload cipher that cannot be keyed),
// -150 (the request was not completely sent), -160 (the reply header did not arrive), -240
// (KT_ERROR_FILE: the package cannot be opened or ends early), -470 (KT_ERROR_SEEK). The caller
// closes the connection and the package file after any negative result.
int UploadStep(Job* job, int withLogin);
