// Password shadowing: a password becomes the text written after the
// "SHADOW:" marker and back. AES-256-CBC with the SHA-256 digest of the
// shadow key as key (Config::GetShadowKey: the configured "Key", else the
// configured "DefaultKey") and one fixed IV; PKCS#7 padding; unpadded base32.
#pragma once

#include <string>
#include <string_view>

#include "qv/result.h"
#include "qvss/job.h"

namespace services {

inline constexpr const char* kShadowMarker = "SHADOW:";

// Holds no state; any number of tasks may use one at once.
class Intelligencer : public qvss::IntelligenceService {
 public:
  // The password whose base32 text is given. The context is not used.
  qv::Result<std::string> Decrypt(const qv::Context& ctx, const qvss::KeyText& kt) override;
  // The base32 text (without the marker) of the given password.
  qv::Result<std::string> Encrypt(const qv::Context& ctx, const qvss::KeyText& kt) override;
};

// RFC 4648 base32, standard alphabet, without "=" padding. Decoding skips
// CR and LF and refuses anything else outside the alphabet.
std::string Base32Encode(std::string_view data);
qv::Result<std::string> Base32Decode(std::string_view text);

}  // namespace services
