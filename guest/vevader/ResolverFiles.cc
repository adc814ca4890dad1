#include "guest/vevader/ResolverFiles.h"

#include <arpa/inet.h>

#include "guest/vevader/Errors.h"

namespace boxhaven::vevader {

namespace {

bool isAddress(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void checkWord(const std::string& word, const char* what) {
  if (word.empty() || word.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    fail(BoxhavenError::Code::invalidArgument, std::string("invalid ") + what + " '" + word + "'");
  }
}

void checkLine(const std::string& text, const char* what) {
  if (text.find_first_of("\r\n") != std::string::npos) {
    fail(BoxhavenError::Code::invalidArgument, std::string(what) + " holds a line break");
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string resolvConf(const std::vector<std::string>& nameservers,
                       const std::optional<std::string>& domain,
                       const std::vector<std::string>& searchDomains,
                       const std::vector<std::string>& options) {
  std::string text;
  for (const auto& server : nameservers) {
    if (!isAddress(server)) {
      fail(BoxhavenError::Code::invalidArgument,
           "nameserver '" + server + "' is not a valid IPv4 or IPv6 address");
    }
    text += "nameserver " + server + "\n";
  }
  if (domain) {
    checkWord(*domain, "domain");
    text += "domain " + *domain + "\n";
  }
  for (const auto& d : searchDomains) checkWord(d, "search domain");
  for (const auto& o : options) checkWord(o, "resolver option");
  if (!searchDomains.empty()) text += "search " + joined(searchDomains) + "\n";
  if (!options.empty()) text += "options " + joined(options) + "\n";
  return text;
}

std::string hostsFile(const std::vector<HostsLine>& entries, const std::optional<std::string>& comment) {
  std::vector<std::string> lines;
  if (comment) {
    checkLine(*comment, "hosts comment");
    lines.push_back("# " + *comment);
  }
  for (const auto& entry : entries) {
    if (!isAddress(entry.ipAddress)) {
      fail(BoxhavenError::Code::invalidArgument, "invalid hosts address '" + entry.ipAddress + "'");
    }
    std::string line = entry.ipAddress;
    for (const auto& name : entry.hostnames) checkWord(name, "host name");
    if (!entry.hostnames.empty()) line += " " + joined(entry.hostnames);
    if (entry.comment) {
      checkLine(*entry.comment, "hosts entry comment");
      line += " # " + *entry.comment + " ";
    }
    lines.push_back(std::move(line));
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text + "\n";
}

}  // namespace boxhaven::vevader
