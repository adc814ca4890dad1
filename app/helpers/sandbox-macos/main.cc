// corvex-sandbox-helper: the sandbox helper that corvexd runs as a child and drives over
// JSON lines on stdin and stdout.
#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/helpers/sandbox-macos/CommandLine.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/KernelDownload.h"
#include "app/helpers/sandbox-macos/Output.h"
#include "app/helpers/sandbox-macos/RequestLoop.h"
#include "app/helpers/sandbox-macos/Settings.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A relative path resolves against the folder the helper was started in; "" names that folder.
std::filesystem::path absolutePath(const std::string& value) {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (value.empty()) return cwd;
  std::filesystem::path path(value);
  return path.is_absolute() || error ? path : cwd / path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const corvex::CommandLine commandLine = corvex::scanArguments(arguments);
  switch (commandLine.action) {
    case corvex::CommandLine::Action::help:
      writeAll(1, corvex::kHelpText);
      return 0;
    case corvex::CommandLine::Action::usage:
      writeAll(2, corvex::kUsageText);
      return 2;
    case corvex::CommandLine::Action::run:
      break;
  }

  static corvex::Output out(1);
  static corvex::Helper helper(absolutePath(commandLine.options.root),
                               absolutePath(commandLine.options.kernel), commandLine.options.initfs,
                               out, {}, corvex::Settings::fromEnvironment());
  // A reader that went away shows up as a failed write instead of killing the helper.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // With nobody left to answer, stop as at end of input.
  out.setFailureHandler([](const std::system_error& error) {
    writeAll(2, std::string("corvex-sandbox-helper: stdout: ") +
                    std::strerror(error.code().value()) + "\n");
    helper.stopAll();
    corvex::removeKernelDownloadsInProgress();
    ::_exit(0);
  });

  corvex::RequestLoop loop(helper, out);
  loop.run(0);
  // Request threads may still be running; end without running destructors under them.
  corvex::removeKernelDownloadsInProgress();
  ::_exit(0);
}
