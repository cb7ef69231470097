// Shell completion scripts generated from the command tree of the parser.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace qvpkg::cli {

// The shell named by `shell` ("bash", "elvish", "fish", "powershell",
// "zsh", exactly), else the file name of $SHELL without extension
// ("powershell_ise" counts as powershell); none when neither names one.
std::optional<std::string> completion_shell(const std::optional<std::string>& shell);

// The completion script of `app` (hidden subcommands and options left
// out) for `shell`, for the command name `name`.
std::string completion_script(const CLI::App& app, const std::string& shell, const std::string& name);

}  // namespace qvpkg::cli
