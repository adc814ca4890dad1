// /sbin/vevader: the guest agent, PID 1 of every sandbox machine; run as "/.bh-init", a
// container's init.
#include <cstring>

#include "guest/vevader/AgentServer.h"
#include "guest/vevader/ContainerInit.h"

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  if (std::strcmp(name, boxhaven::vevader::kContainerInitName) == 0) {
    return boxhaven::vevader::runContainerInit(argc, argv);
  }
  return boxhaven::vevader::runAgent();
}
