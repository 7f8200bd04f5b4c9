// Fair admission of connections to one listener, so that no single peer, and no crowd of peers
// that never finish their handshake, can lock others out.
//
// Rules, for a listener with a ceiling of N connections:
//   - one peer address holds at most N / 4 connections at once (at least 1);
//   - a peer that has not proven itself holds no slot of the last N / 4 when the listener keeps a
//     reserve: those are kept for peers that completed a handshake (MarkProven) within the last
//     kProvenSeconds; listeners without such a proof keep no reserve;
//   - the ceiling N holds for everyone.
// IPv4 addresses mapped into IPv6 count as the IPv4 address.
//
// Threads: Admit and the tickets' release run on any thread (one mutex, held for a few map
// operations). A ticket may outlive nothing but its ConnectionLimits' shared owner, which it
// keeps alive itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio.hpp>

// How long a peer counts as proven after its last completed handshake.
inline constexpr int kProvenSeconds = 3600;
// The most proven peers remembered (about 100 bytes each); those whose proof ends first are
// forgotten first. As many as a control node holds waiting clients, so that each of them keeps
// its share of the reserve.
inline constexpr size_t kMaxProvenPeers = 131072;
// A control connection that has not completed its TLS handshake within this many seconds is
// dropped.
inline constexpr int kHandshakeSeconds = 5;

class ConnectionLimits;

// One admitted connection; releases its slot when destroyed.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(std::shared_ptr<ConnectionLimits> limits, std::string peer);
  ~AdmissionTicket();
  AdmissionTicket(AdmissionTicket&& other) noexcept;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  // The peer completed a handshake: it may use the reserve from now on.
  void MarkProven();
  bool Valid() const { return limits_ != nullptr; }

 private:
  void Release();
  std::shared_ptr<ConnectionLimits> limits_;
  std::string peer_;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // maxConnections: the listener's ceiling (1024 when not positive); withReserve: whether
  // handshakes prove peers (MarkProven), so that a share of slots is kept for them.
  static std::shared_ptr<ConnectionLimits> Make(int maxConnections, bool withReserve);

  // Admits a connection from peer, or refuses it (an invalid ticket) with *why set to
  // "too many connections from [ADDRESS]", "too many connections" or "the slots left are kept
  // for known peers".
  AdmissionTicket Admit(const asio::ip::address& peer, std::string* why);

  int Active() const;
  int MaxPerPeer() const { return maxPerPeer_; }
  int Reserved() const { return reserved_; }

 private:
  friend class AdmissionTicket;
  ConnectionLimits(int maxTotal, int maxPerPeer, int reserved);
  void Release(const std::string& peer);
  void Prove(const std::string& peer);

  const int maxTotal_;
  const int maxPerPeer_;
  const int reserved_;
  mutable std::mutex mutex_;
  int total_ = 0;
  std::unordered_map<std::string, int> perPeer_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> provenUntil_;
};
