// The pieces every upload chunk is made of, shared by the one-step upload (transfer/upload.h)
// and the windowed one (transfer/upload_window.h): opening the package, reading a chunk's bytes
// and checking the router's ack of a chunk.
//
// Threads: only the job's worker thread runs these for that job.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "codec/packet.h"
#include "model/job.h"

// Opens the job's package file ("data" in its jobDir) for reading into dataFile unless it is
// open. Returns 0 or -240 (KT_ERROR_FILE, logged).
int UploadOpenPackage(Job* job);
// Reads up to len bytes of fd at offset at; fewer only at the end of the file. Returns the count
// or -1.
ssize_t UploadReadAt(int fd, unsigned char* to, size_t len, int64_t at);
// Reads the package bytes [at, at + len) into to, and one byte more (to holds len + 1 bytes) to
// tell whether the package goes on after them (more). Returns the count of package bytes read
// (len, or fewer at the end) or -1. Every byte read is summed for the check after the upload
// (transfer/package_sum.h).
ssize_t UploadReadPackage(Job* job, unsigned char* to, size_t len, int64_t at, bool& more);
// Checks the router's ack of the chunk of n bytes at at (the last one when last): its checksum,
// offset and size. Returns 0 (fileOffset moved past the chunk), 50 (JOB_TRANSFERRED: the last
// chunk is confirmed) or -10 (logged; another offset also sets fileOffset to -1, so that the next
// step asks the router where to resume).
int UploadTakeAck(Job* job, const PacketHeader& ack, int32_t at, int32_t n, bool last);
