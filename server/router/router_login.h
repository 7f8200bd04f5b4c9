// The job text of a data router login: parsing the brief info text and deciding what the peer
// may do with the job.
//
// The brief text is one "key: value\n" line per key, in this order: jobId, senderAcct,
// senderEmail, nReceivers, then receiverAcct and receiverEmail per receiver, checksum, fileSize,
// dataRouterIp, dataRouterPort, issueTime, expireTime, retryTimes, version, uIndex. The sender's
// copy has uIndex -1 and lists every receiver; a receiver's copy has nReceivers 1, its own account
// as receiverAcct and uIndex 1. The text carries no password: the job id, which the control server
// issues at random, and the account names are what the router checks.
//
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/storage.h"

constexpr int kRouterLoginMaxReceivers = 10;
constexpr size_t kRouterLoginFieldMax = 256;

struct RouterLogin {
  std::string jobId;
  std::string senderAcct;
  int nReceivers = 0;
  std::vector<std::string> receiverAcct;  // nReceivers entries
  std::string checksum;
  int64_t fileSize = -1;
  int uIndex = 0;
};

// Reads the text. Returns 0, or -10 (KT_ERROR_UNKNOWN_ERROR) with reason set when a required line
// (jobId, senderAcct, nReceivers, checksum, fileSize, uIndex) is missing, a number is malformed or
// out of range (nReceivers 0 .. 10, fileSize 0 .. 2^31-1, uIndex -1 or 1 .. nReceivers), a field
// is longer than 256 bytes, or fewer receiverAcct lines than nReceivers stand in the text.
int ParseRouterLogin(std::string_view text, RouterLogin& out, std::string& reason);

enum class RouterRole { kNone, kUploader, kDownloader };

// What the peer of login may do with job on the router whose database id is routerIndex (the
// routerIndex of the jobs it holds) at time now: kUploader for the
// sender (uIndex -1, senderAcct equal) of an announced, unexpired job; kDownloader for a waiting
// receiver (its account's e-mail key among receivers) of an uploaded, unexpired job. The job id,
// sender account, checksum and size must equal the stored job's in every case. kNone otherwise,
// with reason set.
RouterRole DecideRouterRole(const RouterLogin& login, const JobRecord& job,
                            const std::vector<ReceiverRecord>& receivers, int routerIndex, int64_t now,
                            std::string& reason);
