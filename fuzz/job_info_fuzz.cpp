// Feeds arbitrary text to the info reader, then checks the record it leaves: counts within the
// record's room, every text within its capacity, and a full info text with exactly one line per
// field, whose first line gives the job id back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/job.h"
#include "model/router_window.h"
#include "store/job_info.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInfoTextMax) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  Job job;
  InitJob(&job);
  ParseJobFields(text, &job);
  Check(ParseAttachmentList(text, &job) == 0);

  Check(job.nReceivers >= 0 && job.nReceivers <= kMaxReceivers);
  Check(job.routerWindow >= 0 && job.routerWindow <= kRouterWindowMax);
  Check(job.attachments.has_value());
  const AttachmentList& list = *job.attachments;
  Check(list.count >= 0 && list.count <= kMaxAttachments);
  Check(job.jobId.size() <= kJobIdCap && job.version.size() <= kVersionCap &&
        job.enckey.size() <= kEncKeyCap);
  for (const std::string* s : {&job.senderAcct, &job.senderEmail, &job.checksum, &job.dataRouterIp,
                               &job.issueTime, &job.expireTime, &job.packageDigest}) {
    Check(s->size() <= kJobTextCap);
  }
  for (int i = 0; i < kMaxReceivers; ++i) {
    Check(job.receiverAcct[i].size() <= kJobTextCap && job.receiverEmail[i].size() <= kJobTextCap);
  }
  for (int i = 0; i < kMaxAttachments; ++i) Check(list.names[i].size() <= kAttNameCap);

  std::string full;
  FormatJobInfo(&job, &full, 0);
  size_t lines = 0;
  for (char c : full) lines += c == '\n';
  // The routerWindow line stands only when the window is above 0, the packageDigest line only
  // when there is a digest.
  size_t expected = 4 + 2 * static_cast<size_t>(job.nReceivers) + 8 + 2 + (job.encalg != 0 ? 1 : 0) + 1 +
                    (job.routerWindow > 0 ? 1 : 0) + (job.packageDigest.empty() ? 0 : 1) + 1 +
                    2 * static_cast<size_t>(list.count);
  Check(lines == expected);
  Check(full.back() == '\n');

  std::string again;
  Check(GetKeyValue(full, "jobId: ", &again, kJobIdCap) == 1);
  Check(again == job.jobId);
  return 0;
}
