// Job and instance records and setting values as another instance or an
// operator may have written them into etcd: decoding never crashes, and a
// record that decodes encodes to a text that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto job = cluster::DecodeJob(text); job.ok()) {
    std::string once = cluster::EncodeJob(*job);
    auto again = cluster::DecodeJob(once);
    if (!again.ok() || cluster::EncodeJob(*again) != once) std::abort();
  }
  if (auto in = cluster::DecodeInstance(text); in.ok()) {
    std::string once = cluster::EncodeInstance(*in);
    auto again = cluster::DecodeInstance(once);
    if (!again.ok() || cluster::EncodeInstance(*again) != once) std::abort();
  }
  int64_t v;
  (void)cluster::ParseInt64(text, &v);
  return 0;
}
