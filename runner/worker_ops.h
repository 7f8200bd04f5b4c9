// The worker's seam to the network, the control server and the clock, and the closing of a job's
// data connection through it. The worker and the clean-up both use it; it sits below both.
#pragma once

#include <string>

#include "model/job.h"

// The calls the worker makes to the network, the control server and the clock. They default to
// the real ones (data_conn, upload, download, job_commands, one-second sleep); tests point them at
// fakes to drive the worker's transitions. Change them only while no worker runs.
struct WorkerOps {
  int (*connectDataSock)(Job* job);
  int (*uploadStep)(Job* job, int withLogin);
  int (*downloadStep)(Job* job, int withLogin);
  int (*verifyDownload)(Job* job);
  void (*closeDataSock)(Job* job);  // closes dataSocket and sets it to -1
  int (*cancelJob)(const std::string& uid, const std::string& password, const std::string& jobId,
                   bool isUpload);
  int (*fileReceived)(const std::string& uid, const std::string& password, const std::string& jobId);
  int (*fileUploaded)(const std::string& uid, const std::string& password, const std::string& jobId,
                      const std::string& subject, const std::string& message);
  void (*sleepOneSecond)();  // one step of every wait
};
extern WorkerOps gWorkerOps;
// The real calls.
WorkerOps DefaultWorkerOps();

// Closes the job's data connection when dataSocket is not -1 (dataSocket becomes -1), then always
// releases its cipher state (FreeCipherState).
void CloseDataConnection(Job* job);
