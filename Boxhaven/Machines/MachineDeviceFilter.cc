#include "Boxhaven/Machines/MachineDeviceFilter.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

namespace {
bpf_insn instruction(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
                     std::int32_t imm) {
  bpf_insn insn{};
  insn.code = code;
  insn.dst_reg = dst & 0xf;
  insn.src_reg = src & 0xf;
  insn.off = off;
  insn.imm = imm;
  return insn;
}

bpf_insn loadWord(std::uint8_t dst, std::int16_t offset) {
  return instruction(BPF_LDX | BPF_MEM | BPF_W, dst, BPF_REG_1, offset, 0);
}
bpf_insn aluImm(std::uint8_t op, std::uint8_t dst, std::int32_t imm) {
  return instruction(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm);
}
bpf_insn moveImm(std::uint8_t dst, std::int32_t imm) { return aluImm(BPF_MOV, dst, imm); }
bpf_insn moveReg(std::uint8_t dst, std::uint8_t src) {
  return instruction(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
bpf_insn jumpNotEqual(std::uint8_t dst, std::int32_t imm, std::int16_t offset) {
  return instruction(BPF_JMP | BPF_JNE | BPF_K, dst, 0, offset, imm);
}
bpf_insn exitProgram() { return instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

// Registers: r2 device type, r3 access bits, r4 major, r5 minor (bpf_cgroup_dev_ctx layout).
std::vector<bpf_insn> program(const std::vector<DeviceRule>& rules) {
  std::vector<bpf_insn> code{
      loadWord(BPF_REG_2, 0), aluImm(BPF_AND, BPF_REG_2, 0xffff),
      loadWord(BPF_REG_3, 0), aluImm(BPF_RSH, BPF_REG_3, 16),
      loadWord(BPF_REG_4, 4), loadWord(BPF_REG_5, 8),
  };
  for (const auto& rule : rules) {
    std::vector<bpf_insn> checks;
    checks.push_back(
        jumpNotEqual(BPF_REG_2, rule.type == 'b' ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR, 0));
    checks.push_back(jumpNotEqual(BPF_REG_4, rule.major, 0));
    if (rule.minor >= 0) checks.push_back(jumpNotEqual(BPF_REG_5, rule.minor, 0));
    if (!rule.write) {
      checks.push_back(moveReg(BPF_REG_0, BPF_REG_3));
      checks.push_back(aluImm(BPF_AND, BPF_REG_0, BPF_DEVCG_ACC_WRITE));
      checks.push_back(jumpNotEqual(BPF_REG_0, 0, 0));
    }
    checks.push_back(moveImm(BPF_REG_0, 1));
    checks.push_back(exitProgram());
    // Every failed check jumps past the end of this rule's block.
    const auto size = static_cast<std::int16_t>(checks.size());
    for (std::int16_t i = 0; i < size; ++i) {
      const auto op = checks[i].code;
      if (BPF_CLASS(op) == BPF_JMP && BPF_OP(op) == BPF_JNE) {
        checks[i].off = static_cast<std::int16_t>(size - i - 1);
      }
    }
    code.insert(code.end(), checks.begin(), checks.end());
  }
  code.push_back(moveImm(BPF_REG_0, 0));
  code.push_back(exitProgram());
  return code;
}

long bpf(int command, bpf_attr& attributes) {
  return ::syscall(SYS_bpf, command, &attributes, sizeof attributes);
}
}  // namespace

void attachDeviceFilter(const std::filesystem::path& cgroup, const std::vector<DeviceRule>& rules) {
  const auto code = program(rules);
  static const char kLicense[] = "GPL";
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  load.insns = reinterpret_cast<std::uint64_t>(code.data());
  load.insn_cnt = static_cast<std::uint32_t>(code.size());
  load.license = reinterpret_cast<std::uint64_t>(kLicense);
  UniqueFd programFd(static_cast<int>(bpf(BPF_PROG_LOAD, load)));
  if (!programFd && errno == EINVAL) {
    // Load again with the verifier's log, to say why.
    const int error = errno;
    std::string log(8192, '\0');
    load.log_buf = reinterpret_cast<std::uint64_t>(log.data());
    load.log_size = static_cast<std::uint32_t>(log.size());
    load.log_level = 1;
    bpf(BPF_PROG_LOAD, load);
    log.resize(std::strlen(log.c_str()));
    throw std::system_error(error, std::generic_category(),
                            "bpf(BPF_PROG_LOAD, device filter): " + log);
  }
  if (!programFd) {
    throw std::system_error(errno, std::generic_category(), "bpf(BPF_PROG_LOAD, device filter)");
  }
  UniqueFd cgroupFd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroupFd) {
    throw std::system_error(errno, std::generic_category(), "open(" + cgroup.string() + ")");
  }
  bpf_attr attach{};
  attach.target_fd = static_cast<std::uint32_t>(cgroupFd.get());
  attach.attach_bpf_fd = static_cast<std::uint32_t>(programFd.get());
  attach.attach_type = BPF_CGROUP_DEVICE;
  if (bpf(BPF_PROG_ATTACH, attach) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "bpf(BPF_PROG_ATTACH, " + cgroup.string() + ")");
  }
}

}  // namespace boxhaven
