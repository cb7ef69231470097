// The packcore tool: packs one core file with the executable that dumped
// it, the shared libraries it had loaded (listed by gdb, else by ldd), the
// list itself, the host's platform facts and a debugger start script into
// packcore-<core>.tar.gz in the current directory, so that the core can be
// examined on another machine.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qv/status.h"
#include "qvsupport/context/context.h"

namespace packcore {

inline constexpr const char* kCategory = "QVDB";
inline constexpr const char* kDescription = "Package core files into single tarball for remote analysis";

// The first four lines of runGDB.sh.
inline const std::vector<std::string> GDB_SCRIPT_HEADER = {"#!/bin/bash", "unset PYTHONHOME", "unset PYTHONPATH",
                                                           "curDIR=`pwd`"};

// Libraries the ldd listing adds before its own, when they exist.
inline const std::vector<std::string> kFixedLibraries = {"/lib64/libgcc_s.so.1", "/lib64/libnss_files.so.2",
                                                         "/lib/libgcc_s.so.1", "/lib/libnss_files.so.2"};

void Args(context::Context& ctx);
void Print_help_packcore();
qv::Status RunTool(context::Context ctx);

// The commands by name ("collect").
const std::map<std::string, std::function<qv::Status()>>& func_map();

qv::Status collect_core();
qv::Status packCoreFile(const std::string& core, const std::string& binary);

struct LibraryList {
  std::string output;              // the lister's standard output
  std::vector<std::string> libraries;
};
qv::Result<LibraryList> getLibraryListWithLDD(const std::string& binary);
qv::Result<LibraryList> getLibraryListWithGDB(const std::string& core, const std::string& binary);

// The parsers of the two listings: libraries found, names missing.
void ParseLddOutput(const std::string& output, std::vector<std::string>& found, std::vector<std::string>& missing);
void ParseGdbOutput(const std::string& output, std::vector<std::string>& found, std::vector<std::string>& missing);

qv::Status generateGDBScript(const std::string& folder, const std::string& binary_name, const std::string& core_name);
qv::Status checkPackageContents(const std::string& folder, const std::string& core, const std::string& binary,
                                const std::vector<std::string>& libraries);
void writePlatformInfo(const std::string& folder);

qv::Status copyFile(const std::string& file, const std::string& folder);
qv::Status copyFilePath(const std::string& file, const std::string& folder);
qv::Status copyFiles(const std::vector<std::string>& files, const std::string& folder, bool with_path);
void cleanupWorkDir(const std::string& folder);

qv::Status setGDBEnv();
qv::Status unsetGDBEnv();

qv::Result<std::string> getFileInfo(const std::string& path);
// The executable named in the `file` output of a core, found through $PATH.
qv::Result<std::string> findBinary(const std::string& file_output);

bool promptWarning(std::istream& in = std::cin);

// Names that go into runGDB.sh: letters, digits and "._+-" only.
qv::Status CheckScriptName(const std::string& name);

}  // namespace packcore
