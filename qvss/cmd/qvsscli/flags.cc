/*
 * Registers the option groups that several command trees share and wraps their parsing and
 * running. CLI11 writes parsed values straight into the Settings and PropertyOption objects passed
 * in, so these must outlive the parse. Properties take two steps: parsing fills `raw`, then
 * ApplyProperty splits it into the map.
 */
#include "qvss/cmd/qvsscli/flags.h"

#include <iostream>

namespace cmd {

CLI::Option* AddProperty(CLI::App* app, PropertyOption* p, const std::string& help) {
  // The comma always separates pairs, so "a=1,b=2" gives two entries and a value cannot contain a
  // comma.
  return app->add_option("-p,--property", p->raw, help)->delimiter(',')->type_name("key=value");
}

// Splits at the first "=": "k=a=b" sets k to "a=b", and "k=" sets it to an empty text. A repeated
// key keeps its last value. Pairs ahead of a malformed one are already in the map when the error
// returns.
qv::Status ApplyProperty(const PropertyOption& p) {
  for (const auto& kv : p.raw) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return qv::NewError(qv::Sprintf("%s must be formatted as key=value", kv));
    (*p.out)[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return qv::Status::OK();
}

void ApplyPropertyOrExit(const PropertyOption& p) {
  qv::Status err = ApplyProperty(p);
  if (err.ok()) return;
  std::cerr << "Error: invalid argument for \"-p, --property\" flag: " << err.message() << "\n";
  Printf("invalid argument for \"-p, --property\" flag: %s\n", err.message());
  Exit(1);
}

void AddSubmitFlags(CLI::App* app, Settings& s, PropertyOption* props) {
  app->add_option("--name", s.jobName, "job's name");
  // The empty group name is what hides the flag from the help text.
  app->add_flag("--id-only", s.jobIDOnly, "Only print job ID on success")->group("");
  app->add_flag("-f,--force", s.force, "force load config when submitting a job which is already running");
  AddProperty(app, props, "Specify a value to set for a property in the config file");
}

void AddStartFlags(CLI::App* app, Settings& s) {
  app->add_flag("--skip-explain", s.skipExpl, "skip using explain to check SQL");
  app->add_flag("--quit-at-eof", s.qeof, "quit after reading kafka EOF");
  app->add_flag("--force-reset-earliest", s.reset.earliest, "continue to load from earliest available message");
  app->add_flag("--force-reset-latest", s.reset.latest, "continue to load from new messages");
  app->add_option("--force-reset-timestamp", s.reset.timestamp,
                  "continue to load from offset corresponding to the input timestamp, the timestamp should be "
                  "millisecond format");
}

void ArgError(CLI::App* app, const qv::Status& err) {
  std::cerr << "Error: " << err.message() << "\n" << app->help() << std::flush;
  Printf("%s\n", err.message());
  Exit(1);
}

void tearDown(const std::function<void()>& tree) {
  try {
    tree();
    // Exit ends the process at once, so objects still alive in the callers are not destroyed.
    Exit(0);
  } catch (const std::exception& e) {
    Printf("%v\n", std::string(e.what()));
  } catch (...) {
    Printf("%v\n", std::string("unknown panic"));
  }
  Exit(1);
}

void ParseOrExit(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as a ParseError. app.exit prints the matching text and
    // returns 0 for them, and a non-zero code for real errors, which is replaced by status 1.
    int rc = app.exit(e);
    if (rc == 0) Exit(0);  // --help, --version
    Printf("%s\n", e.what());
    Exit(1);
  }
}

}  // namespace cmd
