#include "BoxhavenOCI/runtime/Spec.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {

// Keys are written in field order: the agent does not care, but people reading boot logs do.
using Json = nlohmann::ordered_json;

const RuntimeSpecVersion RuntimeSpecVersion::current{1, 0, 2, "-dev"};

std::string RuntimeSpecVersion::description() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + dev;
}

namespace {

template <class T>
void put(Json& j, const char* key, const T& value) {
  j[key] = value;
}

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

[[noreturn]] void badValue(const char* key, const std::string& why) {
  throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                      std::string("invalid runtime spec: ") + key + " " + why);
}

// Numbers are taken only as JSON integers that fit the field: the library's own conversion would
// turn true into 1, 1.9 into 1, -1 into 4294967295 and 4294967296 into 0 (which is root as a uid).
template <class T>
T strictValue(const Json& value, const char* key) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) badValue(key, "is not a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value.is_number_integer()) badValue(key, "is not an integer");
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) badValue(key, "is out of range");
      return static_cast<T>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < 0 && !std::is_signed_v<T>) badValue(key, "is out of range");
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        badValue(key, "is out of range");
      }
    } else {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        badValue(key, "is out of range");
      }
    }
    return static_cast<T>(v);
  } else {
    return value.get<T>();
  }
}

template <class T>
struct IsNumberList : std::false_type {};
template <class T>
struct IsNumberList<std::vector<T>> : std::is_arithmetic<T> {};

template <class T>
void decode(const Json& value, const char* key, T& out) {
  if constexpr (std::is_arithmetic_v<T>) {
    out = strictValue<T>(value, key);
  } else if constexpr (IsNumberList<T>::value) {
    if (!value.is_array()) badValue(key, "is not an array");
    T items;
    for (const auto& item : value) items.push_back(strictValue<typename T::value_type>(item, key));
    out = std::move(items);
  } else {
    value.get_to(out);
  }
}

// A key that is missing or null leaves the default in place.
template <class T>
void get(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) decode(*it, key, out);
}

template <class T>
void get(const Json& j, const char* key, std::optional<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    T value{};
    decode(*it, key, value);
    out = std::move(value);
  } else {
    out.reset();
  }
}

void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        std::string("invalid runtime spec: ") + what + " is not an object");
  }
}

}  // namespace

// Each record's encoder and decoder sit side by side so that a key added to one is seen in the
// other.

void to_json(Json& j, const Hook& v) {
  j = Json::object();
  put(j, "path", v.path);
  put(j, "args", v.args);
  put(j, "env", v.env);
  put(j, "timeout", v.timeout);
}
void from_json(const Json& j, Hook& v) {
  requireObject(j, "hook");
  get(j, "path", v.path);
  get(j, "args", v.args);
  get(j, "env", v.env);
  get(j, "timeout", v.timeout);
}

void to_json(Json& j, const Hooks& v) {
  j = Json::object();
  put(j, "prestart", v.prestart);
  put(j, "createRuntime", v.createRuntime);
  put(j, "createContainer", v.createContainer);
  put(j, "startContainer", v.startContainer);
  put(j, "poststart", v.poststart);
  put(j, "poststop", v.poststop);
}
void from_json(const Json& j, Hooks& v) {
  requireObject(j, "hooks");
  get(j, "prestart", v.prestart);
  get(j, "createRuntime", v.createRuntime);
  get(j, "createContainer", v.createContainer);
  get(j, "startContainer", v.startContainer);
  get(j, "poststart", v.poststart);
  get(j, "poststop", v.poststop);
}

void to_json(Json& j, const Box& v) {
  j = Json::object();
  put(j, "height", v.height);
  put(j, "width", v.width);
}
void from_json(const Json& j, Box& v) {
  requireObject(j, "consoleSize");
  get(j, "height", v.height);
  get(j, "width", v.width);
}

void to_json(Json& j, const User& v) {
  j = Json::object();
  put(j, "uid", v.uid);
  put(j, "gid", v.gid);
  put(j, "umask", v.umask);
  put(j, "additionalGids", v.additionalGids);
  put(j, "username", v.username);
}
void from_json(const Json& j, User& v) {
  requireObject(j, "user");
  get(j, "uid", v.uid);
  get(j, "gid", v.gid);
  get(j, "umask", v.umask);
  get(j, "additionalGids", v.additionalGids);
  get(j, "username", v.username);
}

void to_json(Json& j, const LinuxCapabilities& v) {
  j = Json::object();
  put(j, "bounding", v.bounding);
  put(j, "effective", v.effective);
  put(j, "inheritable", v.inheritable);
  put(j, "permitted", v.permitted);
  put(j, "ambient", v.ambient);
}
void from_json(const Json& j, LinuxCapabilities& v) {
  requireObject(j, "capabilities");
  get(j, "bounding", v.bounding);
  get(j, "effective", v.effective);
  get(j, "inheritable", v.inheritable);
  get(j, "permitted", v.permitted);
  get(j, "ambient", v.ambient);
}

void to_json(Json& j, const POSIXRlimit& v) {
  j = Json::object();
  put(j, "type", v.type);
  put(j, "hard", v.hard);
  put(j, "soft", v.soft);
}
void from_json(const Json& j, POSIXRlimit& v) {
  requireObject(j, "rlimit");
  get(j, "type", v.type);
  get(j, "hard", v.hard);
  get(j, "soft", v.soft);
}

void to_json(Json& j, const Process& v) {
  j = Json::object();
  put(j, "cwd", v.cwd);
  put(j, "env", v.env);
  put(j, "consoleSize", v.consoleSize);
  put(j, "selinuxLabel", v.selinuxLabel);
  put(j, "noNewPrivileges", v.noNewPrivileges);
  put(j, "commandLine", v.commandLine);
  put(j, "oomScoreAdj", v.oomScoreAdj);
  put(j, "capabilities", v.capabilities);
  put(j, "apparmorProfile", v.apparmorProfile);
  put(j, "user", v.user);
  put(j, "rlimits", v.rlimits);
  put(j, "args", v.args);
  put(j, "terminal", v.terminal);
}
void from_json(const Json& j, Process& v) {
  requireObject(j, "process");
  get(j, "cwd", v.cwd);
  get(j, "env", v.env);
  get(j, "consoleSize", v.consoleSize);
  get(j, "selinuxLabel", v.selinuxLabel);
  get(j, "noNewPrivileges", v.noNewPrivileges);
  get(j, "commandLine", v.commandLine);
  get(j, "oomScoreAdj", v.oomScoreAdj);
  get(j, "capabilities", v.capabilities);
  get(j, "apparmorProfile", v.apparmorProfile);
  get(j, "user", v.user);
  get(j, "rlimits", v.rlimits);
  get(j, "args", v.args);
  get(j, "terminal", v.terminal);
}

void to_json(Json& j, const Root& v) {
  j = Json::object();
  put(j, "path", v.path);
  put(j, "readonly", v.readonly);
}
void from_json(const Json& j, Root& v) {
  requireObject(j, "root");
  get(j, "path", v.path);
  get(j, "readonly", v.readonly);
}

void to_json(Json& j, const LinuxIDMapping& v) {
  j = Json::object();
  put(j, "containerID", v.containerID);
  put(j, "hostID", v.hostID);
  put(j, "size", v.size);
}
void from_json(const Json& j, LinuxIDMapping& v) {
  requireObject(j, "id mapping");
  get(j, "containerID", v.containerID);
  get(j, "hostID", v.hostID);
  get(j, "size", v.size);
}

void to_json(Json& j, const Mount& v) {
  j = Json::object();
  put(j, "type", v.type);
  put(j, "source", v.source);
  put(j, "destination", v.destination);
  put(j, "options", v.options);
  put(j, "uidMappings", v.uidMappings);
  put(j, "gidMappings", v.gidMappings);
}
void from_json(const Json& j, Mount& v) {
  requireObject(j, "mount");
  get(j, "type", v.type);
  get(j, "source", v.source);
  get(j, "destination", v.destination);
  get(j, "options", v.options);
  get(j, "uidMappings", v.uidMappings);
  get(j, "gidMappings", v.gidMappings);
}

std::string_view namespaceTypeName(LinuxNamespaceType type) noexcept {
  switch (type) {
    case LinuxNamespaceType::pid:
      return "pid";
    case LinuxNamespaceType::network:
      return "network";
    case LinuxNamespaceType::uts:
      return "uts";
    case LinuxNamespaceType::mount:
      return "mount";
    case LinuxNamespaceType::ipc:
      return "ipc";
    case LinuxNamespaceType::user:
      return "user";
    case LinuxNamespaceType::cgroup:
      return "cgroup";
  }
  return "pid";
}

void to_json(Json& j, const LinuxNamespace& v) {
  j = Json::object();
  j["type"] = std::string(namespaceTypeName(v.type));
  put(j, "path", v.path);
}
void from_json(const Json& j, LinuxNamespace& v) {
  requireObject(j, "namespace");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    const auto name = it->get<std::string>();
    bool known = false;
    for (auto type : {LinuxNamespaceType::pid, LinuxNamespaceType::network, LinuxNamespaceType::uts,
                      LinuxNamespaceType::mount, LinuxNamespaceType::ipc, LinuxNamespaceType::user,
                      LinuxNamespaceType::cgroup}) {
      if (namespaceTypeName(type) == name) {
        v.type = type;
        known = true;
      }
    }
    if (!known) {
      throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                          "invalid runtime spec: unknown namespace type '" + name + "'");
    }
  }
  get(j, "path", v.path);
}

void to_json(Json& j, const LinuxDeviceCgroup& v) {
  j = Json::object();
  put(j, "allow", v.allow);
  put(j, "type", v.type);
  put(j, "major", v.major);
  put(j, "minor", v.minor);
  put(j, "access", v.access);
}
void from_json(const Json& j, LinuxDeviceCgroup& v) {
  requireObject(j, "device cgroup rule");
  get(j, "allow", v.allow);
  get(j, "type", v.type);
  get(j, "major", v.major);
  get(j, "minor", v.minor);
  get(j, "access", v.access);
}

void to_json(Json& j, const LinuxMemory& v) {
  j = Json::object();
  put(j, "limit", v.limit);
  put(j, "reservation", v.reservation);
  put(j, "swap", v.swap);
  put(j, "kernel", v.kernel);
  put(j, "kernelTCP", v.kernelTCP);
  put(j, "swappiness", v.swappiness);
  put(j, "disableOOMKiller", v.disableOOMKiller);
  put(j, "useHierarchy", v.useHierarchy);
  put(j, "checkBeforeUpdate", v.checkBeforeUpdate);
}
void from_json(const Json& j, LinuxMemory& v) {
  requireObject(j, "memory");
  get(j, "limit", v.limit);
  get(j, "reservation", v.reservation);
  get(j, "swap", v.swap);
  get(j, "kernel", v.kernel);
  get(j, "kernelTCP", v.kernelTCP);
  get(j, "swappiness", v.swappiness);
  get(j, "disableOOMKiller", v.disableOOMKiller);
  get(j, "useHierarchy", v.useHierarchy);
  get(j, "checkBeforeUpdate", v.checkBeforeUpdate);
}

void to_json(Json& j, const LinuxCPU& v) {
  j = Json::object();
  put(j, "shares", v.shares);
  put(j, "quota", v.quota);
  put(j, "burst", v.burst);
  put(j, "period", v.period);
  put(j, "realtimeRuntime", v.realtimeRuntime);
  put(j, "realtimePeriod", v.realtimePeriod);
  put(j, "cpus", v.cpus);
  put(j, "mems", v.mems);
  put(j, "idle", v.idle);
}
void from_json(const Json& j, LinuxCPU& v) {
  requireObject(j, "cpu");
  get(j, "shares", v.shares);
  get(j, "quota", v.quota);
  get(j, "burst", v.burst);
  get(j, "period", v.period);
  get(j, "realtimeRuntime", v.realtimeRuntime);
  get(j, "realtimePeriod", v.realtimePeriod);
  get(j, "cpus", v.cpus);
  get(j, "mems", v.mems);
  get(j, "idle", v.idle);
}

void to_json(Json& j, const LinuxPids& v) {
  j = Json::object();
  put(j, "limit", v.limit);
}
void from_json(const Json& j, LinuxPids& v) {
  requireObject(j, "pids");
  get(j, "limit", v.limit);
}

void to_json(Json& j, const LinuxWeightDevice& v) {
  j = Json::object();
  put(j, "major", v.major);
  put(j, "minor", v.minor);
  put(j, "weight", v.weight);
  put(j, "leafWeight", v.leafWeight);
}
void from_json(const Json& j, LinuxWeightDevice& v) {
  requireObject(j, "weight device");
  get(j, "major", v.major);
  get(j, "minor", v.minor);
  get(j, "weight", v.weight);
  get(j, "leafWeight", v.leafWeight);
}

void to_json(Json& j, const LinuxThrottleDevice& v) {
  j = Json::object();
  put(j, "major", v.major);
  put(j, "minor", v.minor);
  put(j, "rate", v.rate);
}
void from_json(const Json& j, LinuxThrottleDevice& v) {
  requireObject(j, "throttle device");
  get(j, "major", v.major);
  get(j, "minor", v.minor);
  get(j, "rate", v.rate);
}

void to_json(Json& j, const LinuxBlockIO& v) {
  j = Json::object();
  put(j, "weight", v.weight);
  put(j, "leafWeight", v.leafWeight);
  put(j, "weightDevice", v.weightDevice);
  put(j, "throttleReadBpsDevice", v.throttleReadBpsDevice);
  put(j, "throttleWriteBpsDevice", v.throttleWriteBpsDevice);
  put(j, "throttleReadIOPSDevice", v.throttleReadIOPSDevice);
  put(j, "throttleWriteIOPSDevice", v.throttleWriteIOPSDevice);
}
void from_json(const Json& j, LinuxBlockIO& v) {
  requireObject(j, "blockIO");
  get(j, "weight", v.weight);
  get(j, "leafWeight", v.leafWeight);
  get(j, "weightDevice", v.weightDevice);
  get(j, "throttleReadBpsDevice", v.throttleReadBpsDevice);
  get(j, "throttleWriteBpsDevice", v.throttleWriteBpsDevice);
  get(j, "throttleReadIOPSDevice", v.throttleReadIOPSDevice);
  get(j, "throttleWriteIOPSDevice", v.throttleWriteIOPSDevice);
}

void to_json(Json& j, const LinuxHugepageLimit& v) {
  j = Json::object();
  put(j, "pageSize", v.pageSize);
  put(j, "limit", v.limit);
}
void from_json(const Json& j, LinuxHugepageLimit& v) {
  requireObject(j, "hugepage limit");
  get(j, "pageSize", v.pageSize);
  get(j, "limit", v.limit);
}

void to_json(Json& j, const LinuxInterfacePriority& v) {
  j = Json::object();
  put(j, "name", v.name);
  put(j, "priority", v.priority);
}
void from_json(const Json& j, LinuxInterfacePriority& v) {
  requireObject(j, "interface priority");
  get(j, "name", v.name);
  get(j, "priority", v.priority);
}

void to_json(Json& j, const LinuxNetwork& v) {
  j = Json::object();
  put(j, "classID", v.classID);
  put(j, "priorities", v.priorities);
}
void from_json(const Json& j, LinuxNetwork& v) {
  requireObject(j, "network");
  get(j, "classID", v.classID);
  get(j, "priorities", v.priorities);
}

void to_json(Json& j, const LinuxRdma& v) {
  j = Json::object();
  put(j, "hcaHandles", v.hcaHandles);
  put(j, "hcaObjects", v.hcaObjects);
}
void from_json(const Json& j, LinuxRdma& v) {
  requireObject(j, "rdma");
  get(j, "hcaHandles", v.hcaHandles);
  get(j, "hcaObjects", v.hcaObjects);
}

void to_json(Json& j, const LinuxResources& v) {
  j = Json::object();
  put(j, "devices", v.devices);
  put(j, "memory", v.memory);
  put(j, "cpu", v.cpu);
  put(j, "pids", v.pids);
  put(j, "blockIO", v.blockIO);
  put(j, "hugepageLimits", v.hugepageLimits);
  put(j, "network", v.network);
  put(j, "rdma", v.rdma);
  put(j, "unified", v.unified);
}
void from_json(const Json& j, LinuxResources& v) {
  requireObject(j, "resources");
  get(j, "devices", v.devices);
  get(j, "memory", v.memory);
  get(j, "cpu", v.cpu);
  get(j, "pids", v.pids);
  get(j, "blockIO", v.blockIO);
  get(j, "hugepageLimits", v.hugepageLimits);
  get(j, "network", v.network);
  get(j, "rdma", v.rdma);
  get(j, "unified", v.unified);
}

void to_json(Json& j, const LinuxDevice& v) {
  j = Json::object();
  put(j, "path", v.path);
  put(j, "type", v.type);
  put(j, "major", v.major);
  put(j, "minor", v.minor);
  put(j, "fileMode", v.fileMode);
  put(j, "uid", v.uid);
  put(j, "gid", v.gid);
}
void from_json(const Json& j, LinuxDevice& v) {
  requireObject(j, "device");
  get(j, "path", v.path);
  get(j, "type", v.type);
  get(j, "major", v.major);
  get(j, "minor", v.minor);
  get(j, "fileMode", v.fileMode);
  get(j, "uid", v.uid);
  get(j, "gid", v.gid);
}

void to_json(Json& j, const LinuxSeccompArg& v) {
  j = Json::object();
  put(j, "index", v.index);
  put(j, "value", v.value);
  put(j, "valueTwo", v.valueTwo);
  put(j, "op", v.op);
}
void from_json(const Json& j, LinuxSeccompArg& v) {
  requireObject(j, "seccomp argument");
  get(j, "index", v.index);
  get(j, "value", v.value);
  get(j, "valueTwo", v.valueTwo);
  get(j, "op", v.op);
}

void to_json(Json& j, const LinuxSyscall& v) {
  j = Json::object();
  put(j, "names", v.names);
  put(j, "action", v.action);
  put(j, "errnoRet", v.errnoRet);
  put(j, "args", v.args);
}
void from_json(const Json& j, LinuxSyscall& v) {
  requireObject(j, "syscall rule");
  get(j, "names", v.names);
  get(j, "action", v.action);
  get(j, "errnoRet", v.errnoRet);
  get(j, "args", v.args);
}

void to_json(Json& j, const LinuxSeccomp& v) {
  j = Json::object();
  put(j, "defaultAction", v.defaultAction);
  put(j, "defaultErrnoRet", v.defaultErrnoRet);
  put(j, "architectures", v.architectures);
  put(j, "flags", v.flags);
  put(j, "listenerPath", v.listenerPath);
  put(j, "listenerMetadata", v.listenerMetadata);
  put(j, "syscalls", v.syscalls);
}
void from_json(const Json& j, LinuxSeccomp& v) {
  requireObject(j, "seccomp");
  get(j, "defaultAction", v.defaultAction);
  get(j, "defaultErrnoRet", v.defaultErrnoRet);
  get(j, "architectures", v.architectures);
  get(j, "flags", v.flags);
  get(j, "listenerPath", v.listenerPath);
  get(j, "listenerMetadata", v.listenerMetadata);
  get(j, "syscalls", v.syscalls);
}

void to_json(Json& j, const LinuxPersonality& v) {
  j = Json::object();
  put(j, "domain", v.domain);
  put(j, "flags", v.flags);
}
void from_json(const Json& j, LinuxPersonality& v) {
  requireObject(j, "personality");
  get(j, "domain", v.domain);
  get(j, "flags", v.flags);
}

void to_json(Json& j, const Linux& v) {
  j = Json::object();
  put(j, "uidMappings", v.uidMappings);
  put(j, "gidMappings", v.gidMappings);
  put(j, "sysctl", v.sysctl);
  put(j, "resources", v.resources);
  put(j, "cgroupsPath", v.cgroupsPath);
  put(j, "namespaces", v.namespaces);
  put(j, "devices", v.devices);
  put(j, "seccomp", v.seccomp);
  put(j, "rootfsPropagation", v.rootfsPropagation);
  put(j, "maskedPaths", v.maskedPaths);
  put(j, "readonlyPaths", v.readonlyPaths);
  put(j, "mountLabel", v.mountLabel);
  put(j, "personality", v.personality);
}
void from_json(const Json& j, Linux& v) {
  requireObject(j, "linux");
  get(j, "uidMappings", v.uidMappings);
  get(j, "gidMappings", v.gidMappings);
  get(j, "sysctl", v.sysctl);
  get(j, "resources", v.resources);
  get(j, "cgroupsPath", v.cgroupsPath);
  get(j, "namespaces", v.namespaces);
  get(j, "devices", v.devices);
  get(j, "seccomp", v.seccomp);
  get(j, "rootfsPropagation", v.rootfsPropagation);
  get(j, "maskedPaths", v.maskedPaths);
  get(j, "readonlyPaths", v.readonlyPaths);
  get(j, "mountLabel", v.mountLabel);
  get(j, "personality", v.personality);
}

void to_json(Json& j, const Spec& v) {
  j = Json::object();
  put(j, "ociVersion", v.version);
  put(j, "hooks", v.hooks);
  put(j, "process", v.process);
  put(j, "hostname", v.hostname);
  put(j, "domainname", v.domainname);
  put(j, "mounts", v.mounts);
  put(j, "annotations", v.annotations);
  put(j, "root", v.root);
  put(j, "linux", v.linux);
}
void from_json(const Json& j, Spec& v) {
  requireObject(j, "spec");
  get(j, "ociVersion", v.version);
  get(j, "hooks", v.hooks);
  get(j, "process", v.process);
  get(j, "hostname", v.hostname);
  get(j, "domainname", v.domainname);
  get(j, "mounts", v.mounts);
  get(j, "annotations", v.annotations);
  get(j, "root", v.root);
  get(j, "linux", v.linux);
}

std::string Process::description() const {
  Process shown = *this;
  for (auto& entry : shown.env) {
    entry = entry.substr(0, entry.find('=')) + "=<redacted>";
  }
  // A log line must never fail: bytes that are not UTF-8 are shown replaced.
  return Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Spec::toJSON() const {
  // Texts that are not UTF-8 cannot be carried in JSON; refusing them beats sending altered
  // arguments or environment to the guest.
  try {
    return Json(*this).dump();
  } catch (const Json::exception& e) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        std::string("invalid runtime spec: ") + e.what());
  }
}

Spec Spec::fromJSON(std::string_view json) {
  try {
    return Json::parse(json).get<Spec>();
  } catch (const Json::exception& e) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        std::string("invalid runtime spec: ") + e.what());
  }
}

}  // namespace boxhaven::oci
