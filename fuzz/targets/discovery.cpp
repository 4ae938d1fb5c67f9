// LAN discovery datagrams: the request test of the responder and the reply reader of the
// probe, both fed with whatever arrives on the network.
#include "manager/discovery/discovery.hpp"
#include "common/gotext.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  (void)(common::trimSpace(data) == manager::kDiscoveryRequest);
  if (auto info = manager::parseDiscoveryInfo(data)) (void)manager::toJSON(*info);
}

}  // namespace kessimbar::fuzz
