// The online backup of a service's data directory (cargolane-server admin backup).
//
// Order: the database first, copied with SQLite's backup API into DEST/cargolane.db (one
// consistent moment; the service keeps running and writing), then every package file under
// packages/ as it is at that later moment, then the TLS files and the settings file. So a job
// the copied database knows has its package in the copy, possibly longer than the database
// recorded (an upload that went on; the router answers its resume question with the file's
// length). A package finished and deleted between the two steps is missing from the copy; the
// copied database still lists it as live, and its receivers' downloads fail until it expires.
// Restore: stop the service, put the copied files into an empty data directory, start it.
#pragma once

#include <string>

#include "server/base/config.h"

// Copies the database at dbPath into destDb (which must not exist) with SQLite's online backup
// API while other connections keep writing. Returns 0, or -1 with err.
int BackupDatabase(const std::string& dbPath, const std::string& destDb, std::string& err);

// The whole backup of cfg.dataDir into dest, which must not exist yet (made with mode 0700).
// Returns 0, or -1 with err; a failure after dest was made removes dest and all it holds.
int BackupDataDir(const ServerConfig& cfg, const std::string& dest, std::string& err);
