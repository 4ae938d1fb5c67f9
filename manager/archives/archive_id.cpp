#include "manager/archives/archive_id.hpp"

namespace kessimbar::manager {

namespace {
bool lowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool validArchiveID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !lowerAlnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace kessimbar::manager
