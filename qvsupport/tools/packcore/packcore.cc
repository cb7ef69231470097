/*
 * Bundles a core file, its binary, the shared libraries and a gdb start script into one archive.
 * RunTool stores the options in the process-wide State and picks the command from func_map;
 * collect_core resolves and checks core and binary, then packCoreFile works in a temporary folder:
 * library list from gdb, or from ldd where there is no gdb, then copies, script, check and tar.
 * The copy steps drop their errors, so checkPackageContents has to run after them and before tar.
 * The environment changed for gdb is restored before the copying starts.
 */
#include "qvsupport/tools/packcore/packcore.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>

#include "qv/sprintf.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/prompt.h"
#include "qvsupport/utils/strconv.h"

namespace packcore {

namespace {

// The state of one run: its options, its logger, the lister paths found
// (kept for later runs in the process) and the environment gdb runs without.
struct State {
  std::string core, binary;
  bool a = false, use_gdb = false, keep_tmp_dir = false, ignore_missing = false;
  std::shared_ptr<mlogger::Mlogger> log;
  // Plain names until packCoreFile hands them to SetupBinaries; an empty string afterwards is
  // treated as a tool that is not there.
  std::string gdb = "gdb", ldd = "ldd";
  // Name and old value of each variable setGDBEnv touches; nullopt records that it was not set at
  // all, which differs from set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
};

State& S() {
  static State s;
  return s;
}

// Strips characters of `set` from both ends only, leaving inner blanks alone; a string made up of
// nothing else gives "".
std::string Trim(const std::string& s, const char* set = " \t\r\n") {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::string Base(const std::string& p) {
  std::string c = utils::CleanPath(p);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

// The part before the last slash: "/lib64/libc.so.6" gives "/lib64", "/x" gives "/", and a name
// without a slash gives ".".
std::string Dir(const std::string& p) {
  std::string c = utils::CleanPath(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : c.substr(0, slash);
}

// Uses lstat, so a symbolic link counts even when its target is gone. Errors other than ENOENT,
// such as a directory that may not be searched, also count as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::string ArgList(const std::vector<std::string>& argv) { return qv::Sprintf("%v", argv); }

// Runs a program and hands back its standard output.
qv::Result<std::string> Output(const std::vector<std::string>& argv) {
  auto run = utils::RunCommand(argv);
  if (!run.status.ok()) return run.status;
  return run.result.out;
}

qv::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return qv::Errorf("%s", std::string(std::strerror(errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first in the condition so that the file is closed even after a short write; it
  // also reports errors that appear only when the buffer is flushed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return qv::Errorf("write %s failed", path);
  if (chmod(path.c_str(), mode) != 0) return qv::Errorf("%s", std::string(std::strerror(errno)));
  return qv::Status::OK();
}

// Reads one line and returns its first word in lower case: "  Yes please" gives "yes". An empty
// line or the end of input gives "", which each caller maps to its own default.
std::string WordFrom(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::string w = Trim(line);
  size_t blank = w.find_first_of(" \t");
  if (blank != std::string::npos) w = w.substr(0, blank);
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w;
}

// Decides what missing libraries mean for the run: nothing when the list is empty, a warning with
// -ignore_missing, otherwise an error listing them.
qv::Status MissingLibraries(const std::vector<std::string>& missing) {
  if (missing.empty()) return qv::Status::OK();
  std::string text = "Unable to find libraries: \n";
  for (const auto& m : missing) text += qv::Sprintf("    %s\n", m);
  if (!S().ignore_missing)
    return qv::Errorf("%s\nPlease check environment or run with '-ignore_missing' flag\n", text);
  S().log->Warnf("%s\n", text);
  return qv::Status::OK();
}

}  // namespace

void Args(context::Context& ctx) {
  ctx.Flags->String("cmd", "", "");
  ctx.Flags->String("core", "", "");
  ctx.Flags->String("binary", "", "");
  ctx.Flags->Bool("a", false, "");
  ctx.Flags->Bool("use_gdb", false, "");
  ctx.Flags->Bool("keep_tmp_dir", false, "");
  ctx.Flags->Bool("ignore_missing", false, "");
}

void Print_help_packcore() {
  const std::string& n = context::TOOL_NAME;
  // The placeholders are numbered because the tool name, %[1]s, occurs several times. %[2]s is the
  // command padded to 15 columns, so "collect" is followed by 8 blanks before its description,
  // %[3]s.
  std::string t = utils::FillIndexed(
      "\nUSAGE:\n    %[1]s packcore -cmd COMMAND -core COREFILE [ -binary BINARY ]\n"
      "        [ -keep_tmp_dir ] [ -ignore_missing ] [ -a ]\n\n"
      "DESCRIPTION:\n"
      "    Packcore takes a corefile, extracts the name of the binary which generated\n"
      "    the core, executes ldd (List Dynamic Dependencies) to get the required\n"
      "    shared libraries and packages everything into a single tarball archive.\n\n"
      "    Note: Packcore should be executed on the host where the core file was generated.\n"
      "    The same PATH and LD_LIBRARY_PATH should also be set so that ldd can find the\n"
      "    correct binary and shared libraries.\n\n"
      "COMMANDS:\n    %[2]s%[3]s\n\n"
      "OPTIONS:\n    -cmd            The command (collect)\n    -core           Corefile\n    -binary         Binary\n"
      "    -keep_tmp_dir   Do not delete temp directory\n    -ignore_missing Ignore missing libraries\n"
      "    -a              Answer yes to all prompts\n\n"
      "EXAMPLES:\n"
      "    Collect core file and find the binary automatically\n"
      "        %[1]s packcore -cmd collect -core core.1234 -verbose\n\n"
      "    Collect core file with the database server binary given\n"
      "        %[1]s packcore -cmd collect -core core.1234 -binary $QVHOME/bin/postgres\n\n",
      {n, qv::Sprintf("%-15s", std::string("collect")), "Collect core file and associated libraries"});
  std::fputs(t.c_str(), stdout);
  std::fflush(stdout);
}

// The table of -cmd values, built on first use. A new command needs an entry here and a line in
// the help text.
const std::map<std::string, std::function<qv::Status()>>& func_map() {
  static const std::map<std::string, std::function<qv::Status()>> m = {{"collect", collect_core}};
  return m;
}

// Enter alone or the end of input means yes, so an unattended run goes on; a word other than "y"
// or "yes" means no. With -a nothing is asked.
bool promptWarning(std::istream& in) {
  if (S().a) return true;
  std::fputs("\nContinue executing packcore? Yy|Nn (default=Y): ", stdout);
  std::fflush(stdout);
  std::string w = WordFrom(in);
  return w.empty() || w == "y" || w == "yes";
}

qv::Status RunTool(context::Context ctx) {
  const auto& f = *ctx.Flags;
  State& s = S();
  s.core = f.GetString("core");
  s.binary = f.GetString("binary");
  s.a = f.GetBool("a");
  s.use_gdb = f.GetBool("use_gdb");
  s.keep_tmp_dir = f.GetBool("keep_tmp_dir");
  s.ignore_missing = f.GetBool("ignore_missing");
  // Has to be set before a command runs, because most helpers use the logger unchecked; only the
  // two output parsers accept a null one.
  s.log = ctx.Logger;
  std::string cmd = f.GetString("cmd");
  if (cmd.empty()) {
    Print_help_packcore();
    return qv::Status::OK();
  }
  s.log->Debugf("Using options core=%s, binary=%s, use_gdb=%v, keep_tmp_dir=%v, ignore_missing=%v\n", s.core,
                s.binary, s.use_gdb, s.keep_tmp_dir, s.ignore_missing);
  // A problem with QVHOME does not end the run by itself; the user, or -a, may choose to go on.
  if (qv::Status home = utils::CheckQVHOME(); !home.ok()) {
    s.log->Warnf("Detected problem with $QVHOME environmental variable\n%s\n", home.message());
    if (!promptWarning()) return qv::Errorf("Canceling packcore due to user request");
  }
  auto it = func_map().find(cmd);
  if (it == func_map().end()) return qv::Errorf("Unrecognized command '%s'", cmd);
  return it->second();
}

qv::Result<std::string> getFileInfo(const std::string& path) {
  std::vector<std::string> argv = {"/usr/bin/file", path};
  auto out = Output(argv);
  if (!out.ok()) return qv::Errorf("Failed executing %s: %s\n", ArgList(argv), out.status().message());
  return *out;
}

// Takes the name from the first pair of single quotes. For "... from 'postgres: 5432, idle'" the
// quoted text is cut at its first blank to "postgres:", the colon is dropped, and "postgres" is
// looked up. Without two quotes or with an empty name it fails before the lookup.
qv::Result<std::string> findBinary(const std::string& file_output) {
  size_t q1 = file_output.find('\'');
  size_t q2 = q1 == std::string::npos ? std::string::npos : file_output.find('\'', q1 + 1);
  std::string name;
  if (q2 != std::string::npos) {
    std::string quoted = file_output.substr(q1 + 1, q2 - q1 - 1);
    size_t blank = quoted.find(' ');
    name = Trim(blank == std::string::npos ? quoted : quoted.substr(0, blank));
    if (!name.empty() && name.back() == ':') name.pop_back();
    S().log->Debugf("Parsing binary name from file output: %s\n", name);
  }
  if (name.empty()) return qv::Errorf("Unable to find binary name %s\n", name);
  auto found = utils::LookPath(name);
  if (!found.ok()) return qv::Errorf("Unable to find binary name %s\n", name);
  return *found;
}

qv::Status collect_core() {
  State& s = S();
  if (s.core.empty()) return qv::Errorf("No core file specified");
  if (!Exists(s.core)) return qv::Errorf("Corefile '%s' does not exist", s.core);
  // realpath follows symbolic links, so the folder and the archive are named after the real file,
  // not after a link given with -core. It allocates the result, hence the free below.
  char* abs = realpath(s.core.c_str(), nullptr);
  if (!abs) return qv::Errorf("Could not determine absolute path for %s: %s", s.core, std::string(std::strerror(errno)));
  std::string core = abs;
  std::free(abs);
  s.log->Debugf("coreFile full path: %s\n", core);
  std::string info;
  if (auto out = getFileInfo(core); out.ok()) {
    info = *out;
  } else {
    // Only logged here: info stays empty, so the "LSB core file" test below ends the run.
    s.log->Errorf("%s\n", out.status().message());
  }
  info = Trim(info);
  s.log->Debugf("'file' command returned: %s\n", info);
  if (info.find("LSB core file") == std::string::npos) return qv::Errorf("File does not appear to be a core");
  s.log->Debugf("Confirmed %s looks like a core file\n", core);
  std::string binary;
  // A binary given with -binary must be found; the name in the output of file is consulted only
  // when the option is absent.
  if (!s.binary.empty()) {
    auto found = utils::LookPath(s.binary);
    if (!found.ok()) return qv::Errorf("Unable to find binary specified on command line");
    binary = *found;
  } else if (auto found = findBinary(info); found.ok()) {
    binary = *found;
  } else {
    s.log->Errorf("%s\n", found.status().message());
  }
  s.log->Debugf("binary full path %s\n", binary);
  return packCoreFile(core, binary);
}

// Accepts letters, digits and ". _ + -", since generateGDBScript puts the names into a shell
// command without quotes: "core.1234" passes, "core 1" does not. An empty name passes, which is
// how packCoreFile passes an unknown binary.
qv::Status CheckScriptName(const std::string& name) {
  // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127
  // would be as plain char on many platforms.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '+' && c != '-')
      return qv::Errorf("name %q cannot be used in runGDB.sh", name);
  return qv::Status::OK();
}

qv::Status packCoreFile(const std::string& core, const std::string& binary) {
  State& s = S();
  const std::string core_name = Base(core), binary_name = binary.empty() ? "" : Base(binary);
  // Both names end up in a script that support staff run elsewhere.
  QV_RETURN_IF_ERROR(CheckScriptName(core_name));
  QV_RETURN_IF_ERROR(CheckScriptName(binary_name));
  const std::string folder = "./packcore-" + core_name;
  s.log->Infof("Creating temp directory %s\n", folder);
  if (Exists(folder)) {
    std::fputs(qv::Sprintf("Temp directory '%s' already exists... Delete it? Yy|Nn (default=N): ", folder).c_str(),
               stdout);
    std::fflush(stdout);
    std::string w = WordFrom(std::cin);
    // Anything but a clear yes, the end of input included, ends the whole process with exit code 0
    // and leaves the existing folder as it was.
    if (w != "y" && w != "yes") std::exit(0);
    cleanupWorkDir(folder);
  }
  // The folder holds a copy of the core, which holds the process's memory.
  if (mkdir(folder.c_str(), 0700) != 0) return qv::Errorf("Not able to create directory '%s'\n", folder);
  // From here on, each return removes the folder, unless -keep_tmp_dir is given. It is declared
  // only after the mkdir has succeeded, so a folder this run did not create is not removed by it.
  struct Cleanup {
    std::string folder;
    ~Cleanup() { cleanupWorkDir(folder); }
  } cleanup{folder};

  // Both tools are looked up while PATH is still the caller's; setGDBEnv changes it further down.
  // A failed lookup is only logged, as one of the two is enough.
  std::string* gdb = &s.gdb;
  std::string* ldd = &s.ldd;
  if (auto st = utils::SetupBinaries({gdb}); !st.ok()) s.log->Debugf("Error finding gdb: %s\n", st.message());
  if (auto st = utils::SetupBinaries({ldd}); !st.ok()) s.log->Debugf("Error finding ldd: %s\n", st.message());
  if (s.gdb.empty() && s.ldd.empty()) return qv::Errorf("Could not find gdb or ldd. Cannot collect artifacts");

  std::vector<std::string> libraries;
  // gdb is preferred because it lists the libraries recorded for the core itself, while ldd
  // resolves the binary's dependencies as they stand now.
  if (!s.gdb.empty()) {
    // From this call to unsetGDBEnv the process runs with changed variables, so both error returns
    // in between restore them first. A new return in this stretch must do the same.
    QV_RETURN_IF_ERROR(setGDBEnv());
    auto list = getLibraryListWithGDB(core, binary);
    if (!list.ok()) {
      (void)unsetGDBEnv();
      return list.status();
    }
    s.log->Infof("Writing gdb output\n");
    std::string out = folder + "/gdb_output";
    if (!WriteFile(out, list->output, 0644).ok()) {
      (void)unsetGDBEnv();
      return qv::Errorf("Failed to write file %v (GDB command output)\n", out);
    }
    QV_RETURN_IF_ERROR(unsetGDBEnv());
    libraries = std::move(list->libraries);
  } else {
    auto list = getLibraryListWithLDD(binary);
    if (!list.ok()) return qv::Errorf("%s", list.status().message());
    s.log->Infof("Writing ldd output\n");
    std::string out = folder + "/ldd_output";
    if (!WriteFile(out, list->output, 0644).ok())
      return qv::Errorf("Failed to write to file %v (LDD command output)\n", out);
    libraries = std::move(list->libraries);
  }
  s.log->Infof("Writing platform info\n");
  writePlatformInfo(folder);
  // Libraries keep their full path below the folder, while core and binary go to its top, where
  // runGDB.sh names them without a path. Results are ignored here because checkPackageContents
  // looks for the copies afterwards.
  s.log->Infof("Copying libraries\n");
  (void)copyFiles(libraries, folder, true);
  s.log->Infof("Copying core %s\n", core);
  (void)copyFile(core, folder);
  s.log->Infof("Copying binary %s\n", binary);
  (void)copyFile(binary, folder);
  s.log->Infof("Generating gdb script\n");
  QV_RETURN_IF_ERROR(generateGDBScript(folder, binary_name, core_name));
  s.log->Infof("Checking collected files\n");
  QV_RETURN_IF_ERROR(checkPackageContents(folder, core, binary, libraries));
  // An earlier bundle of the same core is never replaced.
  QV_ASSIGN_OR_RETURN(const std::string archive, utils::ClaimNewFile("packcore-" + core_name, ".tar.gz"));
  std::vector<std::string> tar = {"tar", "czf", archive, folder};
  s.log->Infof("Creating tar bundle %s\n", ArgList(tar));
  auto run = utils::RunCommand(tar);
  // A failed tar takes the claimed archive file away again, so no partial bundle is left under
  // that name.
  if (!run.status.ok()) {
    ::unlink(archive.c_str());
    return qv::Errorf("Failed executing %s: %s\n", ArgList(tar), run.status.message());
  }
  (void)chmod(archive.c_str(), 0600);
  s.log->Infof("Packcore generated:\n\t%s\n", archive);
  return qv::Status::OK();
}

// Sorts the lines of ldd by what follows the arrow. "libc.so.6 => /lib64/libc.so.6 (0x7f00)" adds
// "/lib64/libc.so.6" to found; "libfoo.so => not found" captures the word "not" and adds
// "libfoo.so" to missing. Lines without an arrow and a word after it are skipped.
void ParseLddOutput(const std::string& output, std::vector<std::string>& found, std::vector<std::string>& missing) {
  static const std::regex arrow(R"(=> (\S+)\s+)");
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    // The line end is put back because the pattern wants white space after the path, which a line
    // ending in the path would otherwise lack.
    std::string line = output.substr(start, end - start) + "\n";
    start = end + 1;
    std::smatch m;
    if (!std::regex_search(line, m, arrow)) continue;
    // The match still carries the arrow: "=> /lib64/libc.so.6 " is trimmed, then its first 3
    // characters, "=> ", are cut off.
    std::string location = Trim(m.str(0));
    location = location.size() > 3 ? location.substr(3) : "";
    if (S().log) S().log->Debugf("Library Location parsed: '%s'\n", location);
    if (location == "not") {
      missing.push_back(Trim(line.substr(0, line.find(" =>"))));
    } else {
      found.push_back(location);
    }
  }
}

// Reads the table of "info sharedlibrary". "0x7f10 0x7f20 Yes (*) /lib64/libm.so.6" yields
// "/lib64/libm.so.6"; the heading and rows without a start address do not match. A path counts as
// found only if it exists on this host now, which is why the tool should run where the core was
// written.
void ParseGdbOutput(const std::string& output, std::vector<std::string>& found, std::vector<std::string>& missing) {
  static const std::regex row(R"(^0x[0-9a-f]+.*\s(/.*)$)");
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string path = m.str(1);
    if (S().log) S().log->Debugf("Library Location parsed: '%s'\n", path);
    (Exists(path) ? found : missing).push_back(path);
  }
}

// Puts those of kFixedLibraries that exist on this host in front of what ldd reports. The raw
// output is kept in the result, because packCoreFile stores it in the bundle.
qv::Result<LibraryList> getLibraryListWithLDD(const std::string& binary) {
  State& s = S();
  LibraryList list;
  for (const auto& lib : kFixedLibraries)
    if (Exists(lib)) list.libraries.push_back(lib);
  s.log->Infof("Running ldd on %s\n", binary);
  std::vector<std::string> argv = {s.ldd, binary};
  auto out = Output(argv);
  if (!out.ok()) {
    s.log->Infof("Error executing %s: %s\n", ArgList(argv), out.status().message());
    return out.status();
  }
  list.output = *out;
  s.log->Debugf("ldd_output\n%s\n", list.output);
  s.log->Infof("Verifying ldd output\n");
  std::vector<std::string> missing;
  ParseLddOutput(list.output, list.libraries, missing);
  QV_RETURN_IF_ERROR(MissingLibraries(missing));
  return list;
}

qv::Result<LibraryList> getLibraryListWithGDB(const std::string& core, const std::string& binary) {
  State& s = S();
  s.log->Infof("Running gdb on core %s with %s\n", core, binary);
  // --batch makes gdb quit after the command instead of waiting for input; the --ex command runs
  // once binary and core are loaded.
  std::vector<std::string> argv = {s.gdb, "--batch", "--ex", "info sharedlibrary", binary, core};
  auto out = Output(argv);
  if (!out.ok()) {
    s.log->Infof("Error executing %s: %s\n", ArgList(argv), out.status().message());
    return out.status();
  }
  LibraryList list;
  list.output = *out;
  s.log->Debugf("gdb_output\n%s\n", list.output);
  s.log->Infof("Verifying gdb output\n");
  std::vector<std::string> missing;
  ParseGdbOutput(list.output, list.libraries, missing);
  QV_RETURN_IF_ERROR(MissingLibraries(missing));
  return list;
}

// Best effort: failures are at most logged and never stop the bundle. Without lsb_release, the
// release files of /etc are copied with their path, so /etc/os-release ends up in etc/ below the
// folder.
void writePlatformInfo(const std::string& folder) {
  State& s = S();
  std::string lsb = "lsb_release";
  if (utils::SetupBinaries({&lsb}).ok()) {
    std::vector<std::string> argv = {lsb, "-a"};
    auto out = Output(argv);
    if (!out.ok()) s.log->Infof("Failed executing command: %s\n", ArgList(argv));
    else (void)WriteFile(folder + "/lsb_release.out", *out, 0644);
  } else {
    glob_t g{};
    if (glob("/etc/*release", 0, nullptr, &g) == 0) {
      // The paths are copied into strings because globfree releases glob's own list; g starts
      // zeroed, so it can be freed after a failed glob too.
      std::vector<std::string> files(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      (void)copyFiles(files, folder, true);
    }
    globfree(&g);
  }
  if (Exists("/etc/qvdb-appliance-version")) (void)copyFile("/etc/qvdb-appliance-version", folder);
  std::vector<std::string> uname = {"uname", "-r"};
  auto out = Output(uname);
  if (!out.ok()) s.log->Infof("Failed executing command: %s\n", ArgList(uname));
  std::string path = folder + "/uname.out";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    s.log->Infof("Could not create file '%s': %s\n", path, std::string(std::strerror(errno)));
    return;
  }
  // When uname fails, the file is still created but stays empty.
  if (out.ok()) std::fwrite(out->data(), 1, out->size(), f);
  std::fclose(f);
}

qv::Status copyFile(const std::string& file, const std::string& folder) {
  S().log->Debugf("Copying %s to %s\n", file, folder);
  // Plain cp follows symbolic links, so a library reached through a link arrives as a regular file
  // under the link's name, the name gdb will ask for.
  auto run = utils::RunCommand({"cp", file, folder});
  if (!run.status.ok()) return qv::Errorf("Failed copying file '%s': %s\n", file, run.status.message());
  return qv::Status::OK();
}

// Rebuilds the file's directory below `folder`: "/lib64/libm.so.6" goes to
// "<folder>//lib64/libm.so.6", where the double slash is harmless. runGDB.sh depends on this
// layout, as its sysroot lookup prefixes the original paths.
qv::Status copyFilePath(const std::string& file, const std::string& folder) {
  std::string f = Trim(file);
  std::string target = folder + "/" + Dir(f);
  S().log->Debugf("Deep copying '%s' to '%s'\n", f, target);
  if (!Exists(target)) {
    auto run = utils::RunCommand({"mkdir", "-p", "-m", "0755", target});
    if (!run.status.ok()) return qv::Errorf("Failed copying file '%s': %s\n", f, run.status.message());
  }
  return copyFile(f, target);
}

// Stops at the first file that fails, so the files after it are not copied.
qv::Status copyFiles(const std::vector<std::string>& files, const std::string& folder, bool with_path) {
  for (const auto& f : files) QV_RETURN_IF_ERROR(with_path ? copyFilePath(f, folder) : copyFile(f, folder));
  return qv::Status::OK();
}

void cleanupWorkDir(const std::string& folder) {
  S().log->Debugf("Cleaning work dir\n");
  if (S().keep_tmp_dir) return;
  S().log->Debugf("Removing temp directory %s\n", folder);
  (void)utils::RunCommand({"rm", "-rf", folder});
}

// For "core.1234" and "postgres" the last line reads: /usr/bin/gdb --eval-command="set sysroot
// $curDIR" --eval-command="core core.1234" postgres. $curDIR is left for the shell that runs the
// script, and mode 0755 makes it executable.
qv::Status generateGDBScript(const std::string& folder, const std::string& binary_name, const std::string& core_name) {
  std::string path = folder + "/runGDB.sh";
  std::string text;
  for (const auto& l : GDB_SCRIPT_HEADER) text += l + "\n";
  text += qv::Sprintf("/usr/bin/gdb --eval-command=\"set sysroot $curDIR\" --eval-command=\"core %s\" %s\n",
                      core_name, binary_name);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return qv::Errorf("Could not create file '%s': %s\n", path, std::string(std::strerror(errno)));
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (chmod(path.c_str(), 0755) != 0)
    return qv::Errorf("Could not chmod file '%s': %s\n", path, std::string(std::strerror(errno)));
  return qv::Status::OK();
}

// Stands in for the copy results packCoreFile ignores: core and binary are expected at the top of
// the folder, libraries under their full path. Missing libraries are gathered into one message,
// while the other checks return at the first failure.
qv::Status checkPackageContents(const std::string& folder, const std::string& core, const std::string& binary,
                                const std::vector<std::string>& libraries) {
  if (!Exists(folder)) return qv::Errorf("Missing packcore directory: %s\n", folder);
  if (!core.empty() && !Exists(folder + "/" + Base(core))) return qv::Errorf("Failed to copy corefile '%s'\n", core);
  if (!Exists(folder + "/" + Base(binary))) return qv::Errorf("Failed to copy binrary '%s'\n", binary);
  std::string missing;
  for (const auto& lib : libraries) {
    std::string l = Trim(lib, " ");
    if (!Exists(folder + "/" + l)) missing += qv::Sprintf("\t%s\n", l);
  }
  if (!missing.empty()) return qv::Errorf("Missing Libraries!\n%s", missing);
  // One listing is enough, since packCoreFile runs either gdb or ldd, not both.
  if (!Exists(folder + "/ldd_output") && !Exists(folder + "/gdb_output"))
    return qv::Errorf("Missing 'gdb_output' or 'ldd_output'");
  if (!Exists(folder + "/runGDB.sh")) return qv::Errorf("Failed to create 'runGDB.sh'");
  return qv::Status::OK();
}

// Keeps gdb and its Python from loading libraries and modules through the caller's settings. PATH
// is saved too but not unset: it only gets "/usr/bin:" in front, so "/opt/bin" becomes
// "/usr/bin:/opt/bin".
qv::Status setGDBEnv() {
  auto& saved = S().saved_env;
  // Drops values saved by an earlier run in this process; otherwise they would be restored as
  // well.
  saved.clear();
  for (const char* name : {"LD_LIBRARY_PATH", "PYTHONHOME", "PYTHONPATH", "PATH"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const char* name : {"LD_LIBRARY_PATH", "PYTHONHOME", "PYTHONPATH"})
    if (unsetenv(name) != 0) return qv::Errorf("unset %s: %s", std::string(name), std::string(std::strerror(errno)));
  std::string path = "/usr/bin:" + utils::Getenv("PATH");
  if (setenv("PATH", path.c_str(), 1) != 0) return qv::Errorf("set PATH: %s", std::string(std::strerror(errno)));
  return qv::Status::OK();
}

// Puts back what setGDBEnv saved: a stored value is set again, nullopt unsets the variable. The
// first failure ends the loop and is returned.
qv::Status unsetGDBEnv() {
  for (const auto& [name, value] : S().saved_env) {
    int rc = value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    if (rc != 0) return qv::Errorf("restore %s: %s", name, std::string(std::strerror(errno)));
  }
  return qv::Status::OK();
}

}  // namespace packcore
