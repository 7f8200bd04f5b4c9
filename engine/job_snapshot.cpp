/*
 * Copies the state of live jobs out of the engine's slots for front ends and carries their cancel
 * and removal requests back. A call that needs the account addresses copies them under
 * gUserTextMutex, lets that go and only then takes gJobSlotMutex, so the two are not nested here.
 * Each copied job also passes through NoteRate, whose ring of notes outlives the call: taking
 * snapshots is what feeds the rate. WithdrawJob and EndJobWithdrawal bracket a directory's removal
 * through a shared list that IsJobWithdrawnLocked reads.
 */
#include "engine/job_snapshot.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "model/globals.h"
#include "model/job.h"

namespace {

constexpr int64_t kNoteEveryMs = 250;
// 5 * 1000 / 250 + 2 = 22: a full window holds 21 notes with both ends counted, and one is spare.
constexpr int kMaxNotes = kRateWindowSeconds * 1000 / kNoteEveryMs + 2;

struct Note {
  int64_t ms = 0;
  int32_t offset = 0;
};

// The rate notes of one slot, for the job id they were taken of. Guarded by gJobSlotMutex.
struct RateNotes {
  std::string jobId;
  std::array<Note, kMaxNotes> notes{};
  int first = 0;
  int count = 0;
};
std::array<std::array<RateNotes, MAX_JOBS_PER_QUEUE>, kMaxUsers> gRateNotes;

// Directory names being removed by a front end: (e-mail, name). Guarded by gJobSlotMutex.
std::vector<std::pair<std::string, std::string>> gWithdrawn;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Notes offset for the slot's job and returns the rate over the window, -1 when not known.
int32_t NoteRate(RateNotes* r, const std::string& jobId, int32_t offset, int64_t now) {
  // A slot can pass to another job, so a change of id discards the notes; otherwise the rate would
  // mix the offsets of two packages.
  if (r->jobId != jobId) {
    r->jobId = jobId;
    r->first = 0;
    r->count = 0;
  }
  if (offset < 0) return -1;
  // Forget notes older than the window, and any from before an offset that went back (a package
  // dropped and fetched again).
  while (r->count > 0) {
    const Note& oldest = r->notes[r->first];
    const Note& newest = r->notes[(r->first + r->count - 1) % kMaxNotes];
    if (now - oldest.ms <= kRateWindowSeconds * 1000 && newest.offset <= offset) break;
    // Looking at the newest note is enough: a note is added only when offset is not below it, so
    // offsets in the ring never decrease.
    if (newest.offset > offset) {
      r->count = 0;
      break;
    }
    r->first = (r->first + 1) % kMaxNotes;
    --r->count;
  }
  const bool due = r->count == 0 || now - r->notes[(r->first + r->count - 1) % kMaxNotes].ms >= kNoteEveryMs;
  if (due) {
    if (r->count == kMaxNotes) {
      r->first = (r->first + 1) % kMaxNotes;
      --r->count;
    }
    r->notes[(r->first + r->count) % kMaxNotes] = Note{now, offset};
    ++r->count;
  }
  if (r->count < 2) return -1;
  const Note& oldest = r->notes[r->first];
  const Note& newest = r->notes[(r->first + r->count - 1) % kMaxNotes];
  const int64_t spanMs = newest.ms - oldest.ms;
  // Keeps a zero span out of the division and holds the rate back until the notes cover a second.
  // Notes of 0 bytes at 0 ms and 500000 bytes at 2000 ms give 500000 * 1000 / 2000 = 250000 bytes
  // a second.
  if (spanMs < 1000) return -1;
  const int64_t rate = (static_cast<int64_t>(newest.offset) - oldest.offset) * 1000 / spanMs;
  return rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate);
}

// The e-mail addresses of the slots in use.
int CopyEmails(std::array<std::string, kMaxUsers>* emails) {
  int users = gUserCount.load();
  if (users > kMaxUsers) users = kMaxUsers;
  std::lock_guard<std::mutex> lock(gUserTextMutex);
  for (int u = 0; u < users; ++u) (*emails)[u] = gUsers[u].email;
  return users;
}

// Fills out from the live slot job of user u; gJobSlotMutex held.
void CopySlot(int u, int slot, const std::string& email, int64_t now, JobSnapshot* out) {
  const Job& job = gUsers[u].jobs[slot];
  out->email = email;
  out->jobId = job.jobId;
  // A uIndex of -1 marks a job the local account sends; BuildSyncJob sets it so.
  out->outgoing = job.uIndex == -1;
  out->status = job.status.load();
  out->fileOffset = job.fileOffset.load();
  out->fileSize = job.fileSize;
  out->bytesPerSecond = NoteRate(&gRateNotes[u][slot], job.jobId, out->fileOffset, now);
}

}  // namespace

int SnapshotJobs(std::vector<JobSnapshot>* out) {
  out->clear();
  std::array<std::string, kMaxUsers> emails;
  const int users = CopyEmails(&emails);
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  for (int u = 0; u < users; ++u) {
    for (int slot = 0; slot < MAX_JOBS_PER_QUEUE; ++slot) {
      if (gUsers[u].jobs[slot].status.load() == JOB_FREE) continue;
      JobSnapshot snap;
      CopySlot(u, slot, emails[u], now, &snap);
      out->push_back(std::move(snap));
    }
  }
  return static_cast<int>(out->size());
}

int SnapshotJob(const std::string& email, const std::string& jobId, JobSnapshot* out) {
  std::array<std::string, kMaxUsers> emails;
  const int users = CopyEmails(&emails);
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  for (int u = 0; u < users; ++u) {
    if (emails[u] != email) continue;
    for (int slot = 0; slot < MAX_JOBS_PER_QUEUE; ++slot) {
      const Job& job = gUsers[u].jobs[slot];
      if (job.status.load() == JOB_FREE || job.jobId != jobId) continue;
      CopySlot(u, slot, emails[u], now, out);
      return 1;
    }
    return 0;
  }
  return 0;
}

namespace {

// Raises cancelRequested of the live job; gJobSlotMutex held. 1 when found.
int CancelLocked(const std::array<std::string, kMaxUsers>& emails, int users, const std::string& email,
                 const std::string& jobId) {
  for (int u = 0; u < users; ++u) {
    if (emails[u] != email) continue;
    for (Job& job : gUsers[u].jobs) {
      if (job.status.load() == JOB_FREE || job.jobId != jobId) continue;
      // Only a flag is raised here: the slot and its status stay as they are until the worker
      // reacts.
      job.cancelRequested.store(1);
      return 1;
    }
    return 0;
  }
  return 0;
}

}  // namespace

int RequestJobCancel(const std::string& email, const std::string& jobId) {
  std::array<std::string, kMaxUsers> emails;
  const int users = CopyEmails(&emails);
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  return CancelLocked(emails, users, email, jobId);
}

int WithdrawJob(const std::string& email, const std::string& dirName) {
  std::array<std::string, kMaxUsers> emails;
  const int users = CopyEmails(&emails);
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  // The search and the mark share one hold of gJobSlotMutex. Were it released between them, the
  // loader could put the directory into a slot after the search, and the caller would then remove
  // files a worker is using.
  if (CancelLocked(emails, users, email, dirName) == 1) return 1;
  gWithdrawn.emplace_back(email, dirName);
  return 0;
}

void EndJobWithdrawal(const std::string& email, const std::string& dirName) {
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  // Removes one entry per call. WithdrawJob adds an entry even for a name already listed, so each
  // of its calls that returned 0 needs its own EndJobWithdrawal.
  for (auto it = gWithdrawn.begin(); it != gWithdrawn.end(); ++it) {
    if (it->first == email && it->second == dirName) {
      gWithdrawn.erase(it);
      return;
    }
  }
}

// Takes no lock itself, since the caller already holds gJobSlotMutex and a std::mutex must not be
// locked twice by one thread.
int IsJobWithdrawnLocked(const std::string& email, const std::string& dirName) {
  for (const auto& entry : gWithdrawn) {
    if (entry.first == email && entry.second == dirName) return 1;
  }
  return 0;
}
