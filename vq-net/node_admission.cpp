// The table of incoming connections not admitted yet and its caps.
#include "vq-net/node_admission.hpp"

#include <algorithm>

namespace vq::net {

AdmissionCheck UnadmittedConns::enter(std::uint64_t id, const udp::endpoint& source) {
  if (!caps_) return AdmissionCheck::ok;
  const boost::asio::ip::address ip = canonical_addr(source).address();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= caps_->total) return AdmissionCheck::total_full;
  const auto same = std::count_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.second.source == ip; });
  if (static_cast<std::size_t>(same) >= caps_->per_source) return AdmissionCheck::source_full;
  entries_[id] = Entry{ip, {}};
  return AdmissionCheck::ok;
}

AdmissionCheck UnadmittedConns::note_cert(std::uint64_t id, std::string_view fp) {
  if (!caps_) return AdmissionCheck::ok;
  std::lock_guard lock(mutex_);
  const auto same = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.first != id && !e.second.fp.empty() && e.second.fp == fp;
  });
  if (static_cast<std::size_t>(same) >= caps_->per_cert) {
    entries_.erase(id);
    return AdmissionCheck::cert_full;
  }
  if (auto it = entries_.find(id); it != entries_.end()) it->second.fp = std::string(fp);
  return AdmissionCheck::ok;
}

void UnadmittedConns::leave(std::uint64_t id) {
  if (!caps_) return;
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t UnadmittedConns::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string_view admission_check_text(AdmissionCheck check) {
  switch (check) {
    case AdmissionCheck::ok:
      return "ok";
    case AdmissionCheck::source_full:
      return "这个地址还没被允许的连接太多";
    case AdmissionCheck::cert_full:
      return "这个证书还没被允许的连接太多";
    case AdmissionCheck::total_full:
      return "还没被允许的连接太多";
  }
  return "";
}

}  // namespace vq::net
