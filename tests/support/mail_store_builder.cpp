/*
 * Builds the account file as plain text, but writes job info and letters through the store's own
 * functions. MakeTestJob itself makes just the job's own directory, so WriteAccountFile, which
 * makes root and the account stores, normally runs before it. Checks are non-fatal gtest
 * expectations: after a failed step the helpers carry on and still return.
 */
#include "support/mail_store_builder.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "model/job.h"
#include "platform/file_layer.h"
#include "store/accounts.h"
#include "store/base64.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "support/sandbox.h"

namespace testing_support {

void WriteAccountFile(const std::string& root, const std::vector<TestAccount>& accounts) {
  KTMkDir(root, 0700);
  std::string text;
  for (const TestAccount& a : accounts) {
    // Each account is one line of four tab-separated fields, so the encoded password must not
    // contain line breaks.
    text += a.email + "\t" + a.email + "/PC\t" + Base64EncodeText(a.password, kBase64NoLineBreaks) + "\t" + a.uid +
            "\n";
    EXPECT_EQ(MakeAccountStore(root, a.email), 0);
  }
  KTMkDir(root + "//" + kFolderDrafts, 0755);
  WriteFile(root + "/" + kAccountFileName, text);
}

std::string TestJobDir(const std::string& root, const TestJob& job) {
  // Drafts sit directly under root and ignore job.email: root "/s" and name "j1" give
  // "/s//Drafts/j1", where the doubled slash names the same directory as a single one.
  if (job.folder == kFolderDrafts) return root + "//" + kFolderDrafts + "/" + job.name;
  return root + "/" + job.email + "/" + job.folder + "/" + job.name;
}

std::string MakeTestJob(const std::string& root, const TestJob& wanted) {
  const std::string dir = TestJobDir(root, wanted);
  KTMkDir(dir, 0755);  // an existing job directory is written again
  EXPECT_TRUE(Exists(dir)) << dir;
  Job job;
  InitJob(&job);
  job.jobId = wanted.name;
  job.senderEmail = wanted.sender;
  job.senderAcct = wanted.sender + "/PC";
  job.nReceivers = static_cast<int32_t>(wanted.receivers.size());
  for (size_t i = 0; i < wanted.receivers.size() && i < kMaxReceivers; ++i) {
    job.receiverEmail[i] = wanted.receivers[i];
    job.receiverAcct[i] = wanted.receivers[i] + "/PC";
  }
  job.fileSize = wanted.fileSize;
  job.stateFlags = wanted.stateFlags;
  job.uIndex = wanted.uIndex;
  job.dataRouterIp = wanted.dataRouterIp;
  job.dataRouterPort = wanted.dataRouterPort;
  job.checksum = wanted.checksum;
  job.expireTime = wanted.expireTime;
  job.status = wanted.status;
  EXPECT_EQ(WriteJobInfo(&job, dir + "/" + kJobInfoFile), 0);
  if (wanted.subject) {
    EXPECT_EQ(WriteLetter(std::string(wanted.subject), std::string("The text."), dir + "/" + kJobLetterFile), 0);
  }
  FreeJob(&job);
  // The time is set last, because creating the info and letter files inside the directory updates
  // its modification time.
  if (wanted.when != 0) {
    struct utimbuf times {
      wanted.when, wanted.when
    };
    EXPECT_EQ(utime(dir.c_str(), &times), 0);
  }
  return dir;
}

time_t LocalTime(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  // mktime counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace testing_support
