#include "Boxhaven/Containers/Signal.h"

#include <cctype>
#include <charconv>

namespace boxhaven {

SignalError::SignalError(std::string name)
    : std::runtime_error("invalidSignal(\"" + name + "\")"), name_(std::move(name)) {}

const Signal Signal::hup{1};
const Signal Signal::intr{2};
const Signal Signal::quit{3};
const Signal Signal::kill{9};
const Signal Signal::term{15};
const Signal Signal::winch{28};

const std::map<std::string, std::int32_t, std::less<>>& Signal::linux() {
  static const auto table = [] {
    std::map<std::string, std::int32_t, std::less<>> m{
        {"ABRT", 6},   {"ALRM", 14},   {"BUS", 7},   {"CHLD", 17},  {"CLD", 17},   {"CONT", 18},
        {"FPE", 8},    {"HUP", 1},     {"ILL", 4},   {"INT", 2},    {"IO", 29},    {"IOT", 6},
        {"KILL", 9},   {"PIPE", 13},   {"POLL", 29}, {"PROF", 27},  {"PWR", 30},   {"QUIT", 3},
        {"SEGV", 11},  {"STKFLT", 16}, {"STOP", 19}, {"SYS", 31},   {"TERM", 15},  {"TRAP", 5},
        {"TSTP", 20},  {"TTIN", 21},   {"TTOU", 22}, {"URG", 23},   {"USR1", 10},  {"USR2", 12},
        {"VTALRM", 26}, {"WINCH", 28}, {"XCPU", 24}, {"XFSZ", 25},  {"RTMIN", 34}, {"RTMAX", 64},
    };
    for (int i = 1; i <= 29; ++i) m.emplace("RTMIN+" + std::to_string(i), 34 + i);
    return m;
  }();
  return table;
}

Signal::Signal(std::string_view name, const std::map<std::string, std::int32_t, std::less<>>& map)
    : rawValue_(0) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (key.starts_with("SIG")) key.erase(0, 3);
  std::int32_t number = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
  if (!key.empty() && ec == std::errc() && end == key.data() + key.size()) {
    rawValue_ = number;
    return;
  }
  auto it = map.find(key);
  if (it == map.end()) throw SignalError(std::string(name));
  rawValue_ = it->second;
}

std::optional<std::string> Signal::platformName() const {
  for (const auto& [name, number] : platform()) {
    if (number == rawValue_) return name;
  }
  return std::nullopt;
}

}  // namespace boxhaven
