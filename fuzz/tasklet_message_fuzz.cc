// A tasklet message off the wire: decoded, checked and its arguments read,
// as the worker and the coordinator do with every message.
#include <cstddef>
#include <cstdint>

#include "qvsupport/framework/tasklet/tasklet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpc::TaskletMessage p;
  if (!p.ParseFromArray(data, static_cast<int>(size))) return 0;
  tasklet::Message m = tasklet::FromProto(p);
  (void)m.IsValid(true);
  (void)m.Taskname();
  (void)m.ResponseName();
  for (int pos = 0; pos <= 4; ++pos) {
    (void)m.UnpackArg(pos);
    (void)m.UnpackIntArg(pos);
    (void)m.UnpackStringMapStringArg(pos);
  }
  (void)tasklet::ToProto(m).SerializeAsString();
  return 0;
}
