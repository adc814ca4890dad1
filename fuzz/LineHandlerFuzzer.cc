// Feeds arbitrary bytes to the request loop's line handler, split into lines as stdin would be,
// and checks that every non-empty line gets exactly one well-formed reply line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/JSON.h"
#include "app/helpers/sandbox-macos/Output.h"
#include "app/helpers/sandbox-macos/RequestLoop.h"

namespace {

struct World {
  std::filesystem::path dir;
  int outputFd = -1;
  std::unique_ptr<corvex::Output> out;
  std::unique_ptr<corvex::Helper> helper;
  std::unique_ptr<corvex::RequestLoop> loop;
};

World* world = nullptr;

[[noreturn]] void broken(const std::string& what, std::string_view input,
                         const std::string& output) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %zu bytes\noutput:\n%s\n", what.c_str(),
               input.size(), output.c_str());
  std::abort();
}

std::string takeOutput() {
  std::string all;
  ::lseek(world->outputFd, 0, SEEK_SET);
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(world->outputFd, chunk, sizeof chunk)) > 0)
    all.append(chunk, static_cast<std::size_t>(n));
  if (::ftruncate(world->outputFd, 0) != 0) std::abort();
  ::lseek(world->outputFd, 0, SEEK_SET);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  char pattern[] = "/tmp/corvex-line-fuzzer-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  world->dir = pattern;
  // A kernel that exists: ensure_kernel then never goes to the network.
  std::ofstream(world->dir / "vmlinux") << "kernel";
  const std::string outputPath = (world->dir / "stdout").string();
  world->outputFd = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (world->outputFd < 0) std::abort();
  world->out = std::make_unique<corvex::Output>(world->outputFd);
  // shutdown must not end the fuzzer.
  world->helper = std::make_unique<corvex::Helper>(world->dir / "root", world->dir / "vmlinux",
                                                   "initfs", *world->out, [](int) {});
  world->loop = std::make_unique<corvex::RequestLoop>(*world->helper, *world->out,
                                                      corvex::RequestLoop::Dispatch::inline_);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The reader's framing: split at line feeds, drop one carriage return before each.
  std::size_t expectedLines = 0;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++expectedLines;
    world->loop->serveLine(line);
    if (!terminated) break;
    start = end + 1;
  }

  const std::string output = takeOutput();
  if (corvex::repairUTF8(output) != output) broken("output is not valid UTF-8", input, output);
  std::size_t lines = 0;
  start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    if (end == std::string::npos) broken("unterminated output line", input, output);
    const std::string_view line = std::string_view(output).substr(start, end - start);
    corvex::JSON reply;
    try {
      reply = corvex::JSON::parse(line);
    } catch (const std::exception& e) {
      broken(std::string("reply is not JSON: ") + e.what(), input, output);
    }
    const corvex::JSON* ok = reply.find("ok");
    if (!ok || !ok->boolValue()) broken("reply without a boolean ok", input, output);
    if (!*ok->boolValue() && (!reply.find("error") || !reply.find("error")->stringValue())) {
      broken("error reply without an error text", input, output);
    }
    ++lines;
    start = end + 1;
  }
  if (lines != expectedLines) {
    broken("expected " + std::to_string(expectedLines) + " lines, got " + std::to_string(lines),
           input, output);
  }

  // Whatever parses writes back to text that parses to the same value.
  try {
    const corvex::JSON value = corvex::JSON::parse(corvex::repairUTF8(input));
    const auto text = value.serialize();
    if (!text) broken("parsed value cannot be written", input, "");
    if (!(corvex::JSON::parse(*text) == value))
      broken("round trip changed the value", input, *text);
  } catch (const corvex::JSONSyntaxError&) {
  }
  return 0;
}
