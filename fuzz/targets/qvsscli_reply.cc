// What qvsscli reads from a server's replies: dry-run results (YAML), the
// job texts of `list` and `monitor` (rows, their display widths and secret
// masking).
#include "fuzz/targets/fuzz_input.h"
#include "qvss/cmd/qvsscli/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qvfuzz::Text(data, size);
  auto obj = cmd::ParseDryRunObject(text);
  if (obj.ok()) (void)obj->ToString();
  (void)cmd::MaskJobSecrets(text);
  api::JobInfo job;
  job.set_yaml_content(text);
  job.set_name(text);
  (void)cmd::DisplayWidth(text);
  auto row = cmd::ListJobFields(job);
  if (row.ok()) (void)cmd::ListJobTable({*row});
  return 0;
}
