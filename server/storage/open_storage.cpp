/*
 * Maps the database setting to one of two Storage classes by its URL prefix. The same string must
 * go to MakeStorage and then to OpenStorage, which casts the object back to the class that the
 * prefix implies.
 */
#include "server/storage/open_storage.h"

#include "server/storage/pg_storage.h"
#include "server/storage/sqlite_storage.h"

bool IsPostgresUrl(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Storage> MakeStorage(const std::string& database) {
  if (IsPostgresUrl(database)) return std::make_unique<PgStorage>();
  return std::make_unique<SqliteStorage>();
}

int OpenStorage(Storage& s, const std::string& database, const std::string& dataDir, int poolSize,
                std::string& err) {
  if (IsPostgresUrl(database)) {
    // Null when s was made for the other kind of database; that counts as a failed open.
    auto* pg = dynamic_cast<PgStorage*>(&s);
    if (pg == nullptr || pg->Open(database, poolSize) != kStoreOk) {
      err = "cannot open the PostgreSQL database (see the log)";
      return kStoreFailed;
    }
    return kStoreOk;
  }
  auto* lite = dynamic_cast<SqliteStorage*>(&s);
  if (lite == nullptr || lite->Open(dataDir + "/cargolane.db") != kStoreOk) {
    err = "cannot open the database " + dataDir + "/cargolane.db";
    return kStoreFailed;
  }
  return kStoreOk;
}
