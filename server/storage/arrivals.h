// Wake-ups for clients that wait for news of their accounts (the control server's Wait command).
//
// A store that offers them calls onArrival with the e-mail keys (EmailKey) of the receivers still
// waiting for a job, after the change that concerns them is committed: a job made uploaded
// (MarkUploaded) or cancelled by its sender (SetJobState to kJobCancelled). On SQLite the call
// comes from the thread that made the change, in this process. On PostgreSQL the change sends a
// NOTIFY on kArrivalChannel in its own statement (so it is delivered when, and only when, the
// change commits) and every node that watches holds one listening connection
// (server/storage/pg_arrivals.h), from whose thread the calls come; so a change on one node wakes
// the clients that wait on any node.
//
// onGap tells that wake-ups may have been missed until now: called once when watching starts and
// again each time a lost listening connection is open again (the database restarted). The watcher
// then treats every client as woken. Both callbacks may run on any thread and must not block long.
#pragma once

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kArrivalChannel = "cargolane_arrival";

struct ArrivalWatch {
  std::function<void(const std::vector<std::string>& emailKeys)> onArrival;
  std::function<void()> onGap;
};

// The NOTIFY payload of one job: the receivers' e-mail keys, each as lower-case hex of its bytes,
// separated by one blank. DecodeArrivalPayload reads it back; pieces that are not even-length hex
// are skipped.
std::string EncodeArrivalPayload(const std::vector<std::string>& emailKeys);
std::vector<std::string> DecodeArrivalPayload(const std::string& payload);
