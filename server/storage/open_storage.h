// Chooses and opens the server's storage: PostgreSQL when a database URL is given
// ("postgresql://..." or "postgres://..."), else SQLite in the data directory ("cargolane.db").
#pragma once

#include <memory>
#include <string>

#include "server/storage/storage.h"

// The store for database (empty: SQLite) without opening it; OpenStorage opens it.
std::unique_ptr<Storage> MakeStorage(const std::string& database);
// Opens s (made by MakeStorage(database)): the SQLite file dataDir + "/cargolane.db", or the
// PostgreSQL database with at most poolSize connections. Returns kStoreOk or kStoreFailed with
// err set (never naming the URL, which may hold a password).
int OpenStorage(Storage& s, const std::string& database, const std::string& dataDir, int poolSize,
                std::string& err);
bool IsPostgresUrl(const std::string& database);
