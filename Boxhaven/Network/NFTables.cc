#include "Boxhaven/Network/NFTables.h"

#include <nftables/libnftables.h>

#include <memory>

namespace boxhaven {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string NFTables::run(const std::string& commands) {
  std::unique_ptr<nft_ctx, ContextDeleter> context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context) throw NFTablesError("nftables: nft_ctx_new failed");
  // Buffered output and errors keep the library from writing to our stdout, which carries the
  // helper's protocol lines.
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  if (nft_run_cmd_from_buffer(context.get(), commands.c_str()) != 0) {
    const char* error = nft_ctx_get_error_buffer(context.get());
    throw NFTablesError("nftables: " + firstLine(commands) + ": " +
                        trimmed(error != nullptr ? error : "unknown error"));
  }
  const char* output = nft_ctx_get_output_buffer(context.get());
  return output != nullptr ? output : "";
}

bool NFTables::hasTable(const std::string& family, const std::string& name) {
  try {
    run("list table " + family + " " + name);
    return true;
  } catch (const NFTablesError&) {
    return false;
  }
}

bool NFTables::deleteTable(const std::string& family, const std::string& name) {
  if (!hasTable(family, name)) return false;
  run("delete table " + family + " " + name);
  return true;
}

}  // namespace boxhaven
