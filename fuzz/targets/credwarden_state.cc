// credwarden's state files outside a server: a file's bytes parsed as the
// plug-in parses them, then every lookup of the layouts run for every role
// key the file holds.
#include <cstdint>
#include <limits>

extern "C" {
#include "credwarden/state_json.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cw_parse_result result;
  char err[256];
  json_t* root = cw_state_parse(reinterpret_cast<const char*>(data), size, &result, err, sizeof err);
  if (root == nullptr) return 0;
  const char* key;
  json_t* value;
  const int64_t nows[] = {0, 820000000000000, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  json_object_foreach(root, key, value) {
    for (int64_t now : nows) {
      (void)cw_role_is_blocked(root, key, now);
      (void)cw_count_recent_events(root, key, now, 0, 100);
      (void)cw_count_recent_events(root, key, now, 300000000, 100);
    }
    (void)cw_find_role_in_array(value, 10);  // the allowlist layout
  }
  json_decref(root);
  return 0;
}
