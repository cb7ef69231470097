/*
 * Turns a CLI11 command tree into a static completion script for one of five shells. Walk first
 * copies the visible options and subcommands into plain Cmd records, and one emitter per shell
 * then builds the script text from them. The scripts hold fixed word lists and do not call the
 * program back, so they must be generated again after options change. The emitters give separate
 * completions to the root and its direct subcommands only; deeper levels are collected but get no
 * entries of their own. Callers pick the shell with completion_shell and pass its result to
 * completion_script.
 */
#include "qvpkg/bin/qvpkg/complete.h"

#include <cstdlib>
#include <vector>

namespace qvpkg::cli {
namespace {

// Names are stored without dashes, since fish wants them bare and the other emitters add them.
// Either name may be empty, so each emitter checks before using it.
struct Opt {
  std::string short_name, long_name, help;
  bool takes_value = false;
};
struct Cmd {
  std::string name, help;
  std::vector<Opt> opts;
  std::vector<Cmd> subs;
};

// Copies one level and recurses into its subcommands. The name is a parameter so that the root can
// carry the command name the script is for, whatever the app calls itself.
Cmd Walk(const CLI::App& app, const std::string& name) {
  Cmd c{name, app.get_description(), {}, {}};
  for (const CLI::Option* o : app.get_options()) {
    // CLI11 marks an option or subcommand as hidden by giving it an empty group.
    if (o->get_group().empty() || o->get_positional()) continue;  // hidden or positional
    Opt opt;
    // Aliases are dropped: only the first short and the first long name are offered.
    if (!o->get_snames().empty()) opt.short_name = o->get_snames().front();
    if (!o->get_lnames().empty()) opt.long_name = o->get_lnames().front();
    opt.help = o->get_description();
    // A plain flag expects no values, so its maximum is 0.
    opt.takes_value = o->get_expected_max() > 0;
    c.opts.push_back(opt);
  }
  // The empty filter makes CLI11 return every defined subcommand; the overload without arguments
  // returns just those parsed from the command line.
  for (const CLI::App* s : app.get_subcommands({})) {
    if (s->get_group().empty()) continue;
    c.subs.push_back(Walk(*s, s->get_name()));
  }
  return c;
}

// Single-quoted for sh-like shells, fish and elvish ('' inside for elvish
// and powershell).
std::string Sq(const std::string& s) {
  std::string out = "'";
  // A single-quoted string cannot contain its own quote, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}
std::string SqDoubled(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The flat list for the shells that get no help text: bash, elvish and PowerShell. Options -h and
// --help with a subcommand install give "-h", "--help", "install".
std::vector<std::string> Words(const Cmd& c) {
  std::vector<std::string> w;
  for (const auto& o : c.opts) {
    if (!o.short_name.empty()) w.push_back("-" + o.short_name);
    if (!o.long_name.empty()) w.push_back("--" + o.long_name);
  }
  for (const auto& s : c.subs) w.push_back(s.name);
  return w;
}
std::string Join(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
  return out;
}

std::string Bash(const Cmd& root, const std::string& name) {
  std::string fn = "_" + name;
  // The loop starts after the program name and stops before the word under the cursor, so a
  // half-typed word is not taken for a subcommand. A later match overwrites cmd.
  std::string s = fn + "() {\n    local cur cmd i\n    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n    cmd=\"\"\n"
                  "    for ((i = 1; i < COMP_CWORD; i++)); do\n        case \"${COMP_WORDS[i]}\" in\n";
  for (const auto& sub : root.subs) s += "            " + sub.name + ") cmd=\"" + sub.name + "\" ;;\n";
  s += "        esac\n    done\n    case \"$cmd\" in\n";
  for (const auto& sub : root.subs)
    s += "        " + sub.name + ") COMPREPLY=($(compgen -W " + Sq(Join(Words(sub))) + " -- \"$cur\")) ;;\n";
  s += "        *) COMPREPLY=($(compgen -W " + Sq(Join(Words(root))) + " -- \"$cur\")) ;;\n    esac\n}\n";
  // When the function offers nothing, the two -o options fall back to bash's own and then
  // readline's completion, so file names still complete.
  s += "complete -F " + fn + " -o bashdefault -o default " + name + "\n";
  return s;
}

// Each spec starts with a line continuation, so the result can directly follow _arguments, and an
// empty result leaves that command intact. An option o/output with a value and help "Target" gives
// '-o[Target]:value:' and '--output[Target]:value:'.
std::string ZshSpecs(const Cmd& c) {
  std::string s;
  for (const auto& o : c.opts) {
    std::string help = "[" + o.help + "]";
    std::string value = o.takes_value ? ":value:" : "";
    for (const std::string& flag : {o.short_name.empty() ? "" : "-" + o.short_name,
                                    o.long_name.empty() ? "" : "--" + o.long_name})
      if (!flag.empty()) s += " \\\n        " + Sq(flag + help + value);
  }
  return s;
}

std::string Zsh(const Cmd& root, const std::string& name) {
  // The first positional argument enters state cmds, which lists the subcommands; later ones enter
  // args, where $line[1] names the chosen subcommand.
  std::string s = "#compdef " + name + "\n\n_" + name + "() {\n    local line state\n    _arguments -C" + ZshSpecs(root) +
                  " \\\n        '1: :->cmds' \\\n        '*::arg:->args'\n    case $state in\n    cmds)\n"
                  "        local -a commands\n        commands=(\n";
  for (const auto& sub : root.subs) s += "            " + Sq(sub.name + ":" + sub.help) + "\n";
  s += "        )\n        _describe 'command' commands\n        ;;\n    args)\n        case $line[1] in\n";
  for (const auto& sub : root.subs) {
    s += "        " + sub.name + ")\n            _arguments" + (sub.opts.empty() ? std::string(" '*: :_files'") : ZshSpecs(sub)) +
         "\n            ;;\n";
  }
  // Autoloaded from fpath, the file runs as the function _name itself and must complete at once;
  // when sourced, it only registers the function with compdef.
  s += "        esac\n        ;;\n    esac\n}\n\nif [ \"$funcstack[1]\" = \"_" + name + "\" ]; then\n    _" + name +
       " \"$@\"\nelse\n    compdef _" + name + " " + name + "\nfi\n";
  return s;
}

std::string FishOpts(const Cmd& c, const std::string& name, const std::string& cond) {
  std::string s;
  for (const auto& o : c.opts) {
    // The condition limits the option to its place on the command line: before any subcommand for
    // the root's options, after the named one for a subcommand's.
    s += "complete -c " + name + " -n " + Sq(cond);
    if (!o.short_name.empty()) s += " -s " + o.short_name;
    if (!o.long_name.empty()) s += " -l " + o.long_name;
    if (o.takes_value) s += " -r";
    s += " -d " + Sq(o.help) + "\n";
  }
  return s;
}

std::string Fish(const Cmd& root, const std::string& name) {
  std::string s = FishOpts(root, name, "__fish_use_subcommand");
  for (const auto& sub : root.subs)
    s += "complete -c " + name + " -n '__fish_use_subcommand' -f -a " + sub.name + " -d " + Sq(sub.help) + "\n";
  for (const auto& sub : root.subs) s += FishOpts(sub, name, "__fish_seen_subcommand_from " + sub.name);
  return s;
}

std::string ElvishList(const std::vector<std::string>& w) {
  std::string s = "[";
  for (size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + SqDoubled(w[i]);
  return s + "]";
}

std::string Elvish(const Cmd& root, const std::string& name) {
  // The edit: module exists only in an interactive shell: the completer is
  // bound through eval so that the script also compiles without it.
  std::string var = name + "-complete";
  std::string s = "var " + var + " = {|@words|\n    var completions = [\n";
  // Keys are command paths, such as 'qvpkg' and 'qvpkg;install'. They are quoted because a bare
  // semicolon would end the command in elvish.
  s += "        &" + SqDoubled(name) + "=" + ElvishList(Words(root)) + "\n";
  for (const auto& sub : root.subs) s += "        &" + SqDoubled(name + ";" + sub.name) + "=" + ElvishList(Words(sub)) + "\n";
  s += "    ]\n    var command = " + SqDoubled(name) + "\n"
       "    for word $words[1..(- (count $words) 1)] {\n"
       "        if (has-key $completions $command\\;$word) {\n"
       "            set command = $command\\;$word\n"
       "        }\n"
       "    }\n"
       "    if (has-key $completions $command) {\n"
       "        all $completions[$command]\n"
       "    }\n}\n";
  s += "eval 'set edit:completion:arg-completer[" + name + "] = $" + var + "'\n";
  return s;
}

std::string PowerShell(const Cmd& root, const std::string& name) {
  std::string s = "Register-ArgumentCompleter -Native -CommandName " + SqDoubled(name) +
                  " -ScriptBlock {\n    param($wordToComplete, $commandAst, $cursorPosition)\n"
                  "    $completions = @{\n        " + SqDoubled(name) + " = @(";
  auto list = [&](const Cmd& c) {
    std::string l;
    for (const auto& w : Words(c)) l += (l.empty() ? "" : ", ") + SqDoubled(w);
    return l;
  };
  s += list(root) + ")\n";
  for (const auto& sub : root.subs) s += "        " + SqDoubled(name + ";" + sub.name) + " = @(" + list(sub) + ")\n";
  // Each element extends the key only if the longer key exists: for "qvpkg install --f" the key
  // becomes qvpkg;install, and --f leaves it unchanged. The words under that key are then filtered
  // by the typed prefix.
  s += "    }\n    $command = " + SqDoubled(name) + "\n"
       "    foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {\n"
       "        $key = $command + ';' + $element.ToString()\n"
       "        if ($completions.ContainsKey($key)) { $command = $key }\n"
       "    }\n"
       "    $completions[$command] | Where-Object { $_ -like \"$wordToComplete*\" } |\n"
       "        ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }\n}\n";
  return s;
}

}  // namespace

// An explicit shell must match a listed name exactly. Otherwise SHELL is reduced to its base name
// up to the first dot, so /usr/bin/bash gives bash and powershell.exe gives powershell. An unset
// SHELL or an unlisted name such as sh gives nullopt.
std::optional<std::string> completion_shell(const std::optional<std::string>& shell) {
  static const std::vector<std::string> kShells = {"bash", "elvish", "fish", "powershell", "zsh"};
  std::string name;
  if (shell) {
    name = *shell;
  } else {
    const char* env = std::getenv("SHELL");
    if (!env) return std::nullopt;
    std::string path = env;
    name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (auto dot = name.find('.'); dot != std::string::npos) name = name.substr(0, dot);
    if (name == "powershell_ise") name = "powershell";
  }
  for (const auto& s : kShells)
    if (s == name) return name;
  return std::nullopt;
}

// Any shell name not tested here falls through to PowerShell, so the argument should be a name
// completion_shell returned.
std::string completion_script(const CLI::App& app, const std::string& shell, const std::string& name) {
  Cmd root = Walk(app, name);
  if (shell == "bash") return Bash(root, name);
  if (shell == "zsh") return Zsh(root, name);
  if (shell == "fish") return Fish(root, name);
  if (shell == "elvish") return Elvish(root, name);
  return PowerShell(root, name);
}

}  // namespace qvpkg::cli
