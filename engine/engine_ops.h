// The operations the front end calls to configure and steer the engine, and the account-slot
// helpers the engine's own threads share.
//
// Configuration (SetMachineId, SetRootDir, LoadUsers, gLaunchFlag) happens on the front end's
// thread before EngineThread starts. AddUser, CheckNow, SetUserPassword, GetQuotaText and the
// sync flag functions may be called at any time from any thread. The text fields of a slot (uid,
// password, userAcct, email) are written only by LoadUsers, AddUser and SetUserPassword and read
// through GetUserCredentials; a slot becomes visible to the engine when gUserCount is raised past
// it, after its fields are complete. None of these functions takes gJobMutex or the folder-map
// mutex.
#pragma once

#include <cstdint>
#include <string>

#include "model/globals.h"

struct AccountList;

// gMachineId = text, cut to kMachineIdCap characters. Logs at level 30 "set machine id to [%s]\n".
void SetMachineId(const std::string& text);
// KTRootDir = text, cut to kRootDirCap characters. Logs at level 20 "set KTRootDir to [%s]\n".
void SetRootDir(const std::string& text);

// Initialises all ten slots (InitUser) and copies uid, password, account and email of the first
// accounts of list, in list order, into slots 0, 1, ...; gUserCount becomes their number (at most
// kMaxUsers). A null list leaves every slot free (gUserCount 0). Returns gUserCount.
int LoadUsers(const AccountList* list);

// Empties the slot's texts, nextCheck = now + 1800, quota -1, startFlag 1, every job free.
void InitUser(User* user);
void InitUserAt(User* user, uint32_t now);

// Fills slot gUserCount, schedules its first check 1800 seconds from now (logged at level 20
// "check2 %s in %d seconds\n"), makes its account store and then raises gUserCount. Returns
// MakeUserStore's result; -1 (logged, nothing changed) when all ten slots are in use.
int AddUser(const std::string& email, const std::string& account, const std::string& password,
            const std::string& uid);
int AddUserAt(const std::string& email, const std::string& account, const std::string& password,
              const std::string& uid, uint32_t now);

// MakeAccountStore (KTRootDir, the slot's email); returns its result.
int MakeUserStore(const User* user);

// Every slot in use: nextCheck = now + 1 (logged at level 20 "check1 %s in %d seconds\n"); every
// job of it that is not free and whose sleepLeft is above 2 gets sleepLeft 2.
void CheckNow();
void CheckNowAt(uint32_t now);

// Logs at level 20 "in ClientNotifyShutdown\n", raises gShutdown. Returns 0.
int ClientNotifyShutdown();

void SetNeedSync();
int GetNeedSync();
void ClearNeedSync();

// Copies password into the first slot in use whose uid equals uid. 1 when found, 0 when not
// (nothing changed).
int SetUserPassword(const std::string& uid, const std::string& password);

// Copies uid and password of the first slot in use whose userAcct equals account. 1 when found,
// 0 when not (the outputs are untouched).
int GetUserCredentials(const std::string& account, std::string* uidOut, std::string* passwordOut);

// The quota of every slot in use, "%s: %1.3f GB\n" (email, KiB / 1048576) per slot; returns 0. As
// soon as a slot has no figure yet (-1) the text becomes "Quota info will be retrieved next time
// your client talks to server\n" alone and -350 (KT_ERROR_NO_QUOTA_YET) is returned.
int GetQuotaText(std::string* out);

// The engine's pseudo-random generator, shared by its threads (EngineThread seeds it with the
// time at start-up). EngineRandom returns a value from 0 to 2^31 - 1.
void SeedEngineRandom(uint32_t seed);
uint32_t EngineRandom();

// The current time in seconds since 1970, as the engine keeps it.
uint32_t EngineNow();
