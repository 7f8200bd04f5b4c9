/*
 * Copies a running service's data directory into a new one. BackupDataDir makes the destination
 * and hands it to CopyDataDir, which takes the database through BackupDatabase and the remaining
 * files through CopyFile. Each step returns 0 or -1 with the reason in err, and the first failure
 * travels up to BackupDataDir, which then removes the whole destination.
 */
#include "server/storage/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// Copies one file byte for byte into a new file of mode 0600 and forces it to disk.
int CopyFile(const std::string& from, const std::string& to, std::string& err) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err = "cannot read " + from + ": " + std::strerror(errno);
    return -1;
  }
  // O_EXCL makes the open fail when the name is taken, so an existing file is never overwritten.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    err = "cannot create " + to + ": " + std::strerror(errno);
    close(in);
    return -1;
  }
  char buf[1 << 16];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "cannot read " + from + ": " + std::strerror(errno);
      rc = -1;
      break;
    }
    // write may accept fewer bytes than asked: of 65536 it might take 40000, and the next round
    // sends the other 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = "cannot write " + to + ": " + std::strerror(errno);
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  // Data that write accepted may still sit in the page cache, and a disk error can show up only at
  // this point, so success is not reported before it.
  if (rc == 0 && fsync(out) != 0) {
    err = "cannot write " + to + ": " + std::strerror(errno);
    rc = -1;
  }
  close(in);
  close(out);
  return rc;
}

}  // namespace

int BackupDatabase(const std::string& dbPath, const std::string& destDb, std::string& err) {
  struct stat st {};
  if (stat(dbPath.c_str(), &st) != 0) {
    err = "no database " + dbPath;
    return -1;
  }
  if (stat(destDb.c_str(), &st) == 0) {
    err = destDb + " exists already";
    return -1;
  }
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // Closes both connections on every exit from here on. A handle still null is ignored by SQLite,
  // and one whose open failed must be closed too. Build err before calling it, since
  // sqlite3_errmsg needs the open handle.
  auto done = [&](int rc) {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
    return rc;
  };
  if (sqlite3_open_v2(dbPath.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    err = "cannot open " + dbPath + ": " + sqlite3_errmsg(src);
    return done(-1);
  }
  sqlite3_busy_timeout(src, 5000);
  // The copy holds password hashes and payload keys: owner only, like the original.
  int fd = open(destDb.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = "cannot create " + destDb + ": " + std::strerror(errno);
    return done(-1);
  }
  // The empty file is enough: SQLite takes zero length as an empty database, and the open below
  // has no create flag, so the mode set here is the one that stays.
  close(fd);
  if (sqlite3_open_v2(destDb.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    err = "cannot open " + destDb + ": " + sqlite3_errmsg(dst);
    return done(-1);
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  // SQLite leaves the error of a failed init on the destination connection, hence dst and not src.
  if (b == nullptr) {
    err = std::string("backup failed: ") + sqlite3_errmsg(dst);
    return done(-1);
  }
  // Steps of 256 pages; a writer of the service may hold the database in between (BUSY/LOCKED
  // are waited out, bounded).
  int rc = SQLITE_OK;
  // Only busy rounds count towards the limit, so a large database may take as many good steps as
  // it needs. 1000 waits of 20 ms allow about 20 s of sleep; after that rc still holds BUSY or
  // LOCKED and the check below reports it.
  for (int waits = 0; waits < 1000;) {
    rc = sqlite3_backup_step(b, 256);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      ++waits;
      sqlite3_sleep(20);
      continue;
    }
    break;
  }
  // Needed after success and failure alike, and before done closes the connections the backup
  // object uses.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    err = std::string("backup of the database failed: ") + sqlite3_errstr(rc);
    return done(-1);
  }
  return done(0);
}

namespace {

// Copies cfg.dataDir into dest, which the caller has just made.
int CopyDataDir(const ServerConfig& cfg, const std::string& dest, std::string& err) {
  if (BackupDatabase(cfg.dataDir + "/cargolane.db", dest + "/cargolane.db", err) != 0) return -1;
  std::error_code ec;
  const fs::path packages = fs::path(cfg.dataDir) / "packages";
  if (fs::is_directory(packages, ec)) {
    if (mkdir((dest + "/packages").c_str(), 0700) != 0) {
      err = "cannot create " + dest + "/packages: " + std::strerror(errno);
      return -1;
    }
    // A directory is visited before its contents, so its copy exists by the time its files are
    // written. The ec overloads turn a listing error into the end of the loop instead of an
    // exception.
    for (auto it = fs::recursive_directory_iterator(packages, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Relative to dataDir, not to packages, so the prefix is kept: dataDir/packages/0/x goes to
      // dest/packages/0/x.
      fs::path rel = fs::relative(it->path(), cfg.dataDir, ec);
      if (ec) break;
      std::string to = (fs::path(dest) / rel).string();
      if (it->is_directory(ec)) {
        if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
          err = "cannot create " + to + ": " + std::strerror(errno);
          return -1;
        }
      } else if (it->is_regular_file(ec)) {
        // A package deleted by its router after the listing is simply left out.
        if (CopyFile(it->path().string(), to, err) != 0 && fs::exists(it->path())) return -1;
      }
    }
    if (ec) {
      err = "cannot list " + packages.string() + ": " + ec.message();
      return -1;
    }
  }
  for (const char* name : {"ca.key", "ca.pem", "server.key", "server.pem", "server.names", "cargolane-server.conf"}) {
    std::string from = cfg.dataDir + "/" + name;
    // A file this service does not have is skipped; one that exists but cannot be copied fails the
    // backup.
    if (access(from.c_str(), F_OK) != 0) continue;
    if (CopyFile(from, dest + "/" + name, err) != 0) return -1;
  }
  return 0;
}

}  // namespace

int BackupDataDir(const ServerConfig& cfg, const std::string& dest, std::string& err) {
  // mkdir fails on an existing name, so the check and the creation are one step, and the removal
  // below can only hit a directory made here.
  if (mkdir(dest.c_str(), 0700) != 0) {
    err = "cannot create " + dest + ": " + std::strerror(errno);
    return -1;
  }
  if (CopyDataDir(cfg, dest, err) != 0) {
    // dest did not exist before: everything in it is this backup's, and a part of a backup must
    // not stand there to be taken for one.
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (ec) err += " (and " + dest + " could not be removed: " + ec.message() + ")";
    return -1;
  }
  Log(30, "server: backup of [%s] written to [%s]\n", cfg.dataDir.c_str(), dest.c_str());
  return 0;
}
