#include "Boxhaven/Network/DNS.h"

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/IPv6Address.h"

namespace boxhaven {

const std::vector<std::string> DNS::defaultNameservers{"1.1.1.1"};

namespace {

bool isAddress(const std::string& text) {
  try {
    IPv4Address{text};
    return true;
  } catch (...) {
  }
  try {
    IPv6Address{text};
    return true;
  } catch (...) {
  }
  return false;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

void DNS::validate() const {
  for (const auto& entry : nameservers) {
    if (!isAddress(entry)) {
      throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                          "nameserver '" + entry + "' is not a valid IPv4 or IPv6 address");
    }
  }
}

std::string DNS::resolvConf() const {
  std::string text;
  for (const auto& server : nameservers) text += "nameserver " + server + "\n";
  if (domain) text += "domain " + *domain + "\n";
  if (!searchDomains.empty()) text += "search " + joined(searchDomains) + "\n";
  if (!options.empty()) text += "options " + joined(options) + "\n";
  return text;
}

}  // namespace boxhaven
