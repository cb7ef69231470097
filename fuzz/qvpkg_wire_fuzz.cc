// Every reader of what a peer host sends must fail cleanly on any bytes.
#include <cstdint>
#include <string_view>

#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/cluster/info.h"
#include "qvpkg/src/cluster/rlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qvpkg::cluster::command::CommandFromJson(text);
  if (c.ok()) (void)qvpkg::cluster::command::ToJson(*c);
  auto r = qvpkg::cluster::command::CommandResultFromJson(text);
  if (r.ok()) (void)qvpkg::cluster::command::ToJson(*r);
  (void)qvpkg::cluster::info::HostInfo::from_string(text);
  (void)qvpkg::cluster::rlog::parse_remote_log(text);
  return 0;
}
