// The install root and the versioned product directory.
//
// While QVHOME is set every package goes into QVHOME itself and its parent is
// the install root; otherwise the root is the prefix option or "/opt" and a
// product lives in "<root>/<product>-<version>".
#pragma once

#include <optional>
#include <string>

#include "qv/result.h"

namespace qvpkg::qvhome {

// QVHOME as read at first use (absent when unset or not valid UTF-8).
const std::optional<std::string>& QVHOME();

// For tests: forget the value read, so that the next use reads QVHOME again.
void ResetForTest();

// The install root: the prefix, else the canonical parent of QVHOME, else "/opt".
qv::Result<std::string> try_get_prefix(const std::optional<std::string>& prefix);

// The product directory for a product and version (see the file comment).
qv::Result<std::string> try_get_product_install_dir(const std::optional<std::string>& prefix,
                                                    const std::optional<std::string>& product,
                                                    const std::optional<std::string>& version);

}  // namespace qvpkg::qvhome
