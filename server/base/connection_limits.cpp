/*
 * Counts a listener's open connections, in total and per peer address, and decides whether one
 * more may enter. Admit takes a slot and hands back a ticket carrying the peer's key; destroying
 * that ticket, or moving another over it, gives the slot back. MarkProven on a live ticket records
 * the address in provenUntil_, which later Admit calls consult once the free slots are down to the
 * reserve. One mutex guards the counts and the proofs.
 */
#include "server/base/connection_limits.h"

#include <algorithm>
#include <vector>

namespace {

std::string PeerKey(const asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).to_string();
  }
  return peer.to_string();
}

}  // namespace

AdmissionTicket::AdmissionTicket(std::shared_ptr<ConnectionLimits> limits, std::string peer)
    : limits_(std::move(limits)), peer_(std::move(peer)) {}

AdmissionTicket::~AdmissionTicket() {
  Release();
}

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : limits_(std::move(other.limits_)), peer_(std::move(other.peer_)) {
  other.limits_.reset();
}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this != &other) {
    // Gives back the slot this ticket already holds; overwriting limits_ first would leave that
    // slot counted for good.
    Release();
    limits_ = std::move(other.limits_);
    peer_ = std::move(other.peer_);
    other.limits_.reset();
  }
  return *this;
}

void AdmissionTicket::Release() {
  if (!limits_) return;
  limits_->Release(peer_);
  // Emptying limits_ makes a second call do nothing, so one admission is counted down once.
  limits_.reset();
}

void AdmissionTicket::MarkProven() {
  if (limits_) limits_->Prove(peer_);
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::Make(int maxConnections, bool withReserve) {
  const int total = maxConnections > 0 ? maxConnections : 1024;
  // A ceiling of 1024 gives a share of 256 and a reserve of 256; a ceiling of 3 gives a share of 1
  // and no reserve.
  const int share = std::max(1, total / 4);
  return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(total, share, withReserve ? total / 4 : 0));
}

ConnectionLimits::ConnectionLimits(int maxTotal, int maxPerPeer, int reserved)
    : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer), reserved_(reserved) {}

AdmissionTicket ConnectionLimits::Admit(const asio::ip::address& peer, std::string* why) {
  const std::string key = PeerKey(peer);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perPeer_.find(key);
  const int mine = it == perPeer_.end() ? 0 : it->second;
  if (mine >= maxPerPeer_) {
    if (why) *why = "too many connections from [" + key + "]";
    return AdmissionTicket();
  }
  if (total_ >= maxTotal_) {
    if (why) *why = "too many connections";
    return AdmissionTicket();
  }
  // With 1024 slots and 256 reserved, this check starts at 768 open connections.
  if (reserved_ > 0 && total_ >= maxTotal_ - reserved_) {
    auto proven = provenUntil_.find(key);
    if (proven == provenUntil_.end() || proven->second < std::chrono::steady_clock::now()) {
      if (why) *why = "the slots left are kept for known peers";
      return AdmissionTicket();
    }
  }
  ++total_;
  ++perPeer_[key];
  return AdmissionTicket(shared_from_this(), key);
}

int ConnectionLimits::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void ConnectionLimits::Release(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  --total_;
  auto it = perPeer_.find(peer);
  // Dropping a peer at zero keeps the map no larger than the set of connected peers.
  if (it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
}

void ConnectionLimits::Prove(const std::string& peer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Renewing a known peer's proof adds no entry, so only a new peer at the cap pays for a scan.
  if (provenUntil_.size() >= kMaxProvenPeers && provenUntil_.count(peer) == 0) {
    for (auto it = provenUntil_.begin(); it != provenUntil_.end();) {
      it = it->second < now ? provenUntil_.erase(it) : std::next(it);
    }
    if (provenUntil_.size() >= kMaxProvenPeers) {
      // Forget the eighth whose proofs end first, at once: one scan serves many new peers.
      std::vector<std::chrono::steady_clock::time_point> ends;
      ends.reserve(provenUntil_.size());
      for (const auto& entry : provenUntil_) ends.push_back(entry.second);
      // At 131072 entries the index is 16384, so at least 16385 entries go, more when several
      // share the cutoff time.
      const auto nth = ends.begin() + static_cast<std::ptrdiff_t>(ends.size() / 8);
      std::nth_element(ends.begin(), nth, ends.end());
      const auto cutoff = *nth;
      for (auto it = provenUntil_.begin(); it != provenUntil_.end();) {
        it = it->second <= cutoff ? provenUntil_.erase(it) : std::next(it);
      }
    }
  }
  provenUntil_[peer] = now + std::chrono::seconds(kProvenSeconds);
}
