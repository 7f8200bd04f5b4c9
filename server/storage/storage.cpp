/*
 * Holds what the store back ends share: the key and digest helpers, and a keep-alive built from
 * the virtual calls. KeepAliveVerified compares password hash digests, then hands over to
 * KeepAliveRound, which claims the machine before reading any jobs. A machine held elsewhere or a
 * changed hash shows only in the view's flags, so kStoreOk alone does not mean the claim
 * succeeded.
 */
#include "server/storage/storage.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

std::string EmailKey(const std::string& email) {
  std::string k = email;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

std::string EmailOfAccount(const std::string& account) {
  // The last slash counts: "a/b/PC" gives "a/b".
  size_t slash = account.rfind('/');
  return slash == std::string::npos ? account : account.substr(0, slash);
}

int Storage::CreateJob(const JobRecord& job, const std::vector<ReceiverRecord>& receivers) {
  return CreateJobWithin(job, receivers, JobLimits{});
}

int Storage::KeepAliveRound(int64_t uid, const std::string& machine, const std::string& emailKey, int64_t now,
                            int64_t windowSeconds, KeepAliveView& out) {
  out = KeepAliveView();
  int rc = ClaimMachine(uid, machine, now, windowSeconds, out.holder);
  if (rc == kStoreExists) return kStoreOk;
  if (rc != kStoreOk) return rc;
  out.claimed = true;
  // A read that fails here leaves claimed true and does not undo the claim.
  if (SenderLiveJobs(uid, now, out.liveBytes, out.liveCount) != kStoreOk ||
      ListJobsForReceiver(emailKey, now, out.jobs) != kStoreOk) {
    return kStoreFailed;
  }
  return kStoreOk;
}

int Storage::KeepAliveVerified(int64_t uid, const std::string& hashDigest, const std::string& machine, int64_t now,
                               int64_t windowSeconds, KeepAliveView& out) {
  out = KeepAliveView();
  AccountRecord a;
  int rc = FindAccountByUid(uid, a);
  if (rc == kStoreNotFound) return kStoreOk;
  if (rc != kStoreOk) return rc;
  const std::string digest = StoredHashDigest(a.passwordHash);
  // Sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both sides.
  if (hashDigest.size() != digest.size() || CRYPTO_memcmp(hashDigest.data(), digest.data(), digest.size()) != 0) {
    return kStoreOk;
  }
  rc = KeepAliveRound(uid, machine, EmailKey(a.email), now, windowSeconds, out);
  // Set after the round, which resets out on entry and would wipe both fields.
  out.sameHash = true;
  out.quotaKB = a.quotaKB;
  return rc;
}

std::string StoredHashDigest(const std::string& passwordHash) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(passwordHash.data()), passwordHash.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
