/*
 * Fills the table of calls that stand between the worker and the outside, and ends a job's data
 * connection through that same table, so a replaced closing call takes effect there too.
 */
#include "runner/worker_ops.h"

#include "control/job_commands.h"
#include "platform/file_layer.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace {

void SleepOneSecond() {
  KTSleep(1);
}

}  // namespace

WorkerOps gWorkerOps = DefaultWorkerOps();

WorkerOps DefaultWorkerOps() {
  WorkerOps ops{};
  ops.connectDataSock = ConnectDataSock;
  ops.uploadStep = UploadStep;
  ops.downloadStep = DownloadStep;
  ops.verifyDownload = VerifyDownload;
  ops.closeDataSock = CloseDataSock;
  ops.cancelJob = CancelJob;
  ops.fileReceived = FileReceived;
  ops.fileUploaded = FileUploaded;
  ops.sleepOneSecond = SleepOneSecond;
  return ops;
}

void CloseDataConnection(Job* job) {
  if (job->dataSocket != -1) {
    gWorkerOps.closeDataSock(job);
    // Set here as well, so a second call skips the socket even if a replaced closeDataSock leaves
    // the field alone.
    job->dataSocket = -1;
  }
  FreeCipherState(job);
}
