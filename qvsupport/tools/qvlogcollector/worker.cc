// The worker role: one host's archive of configuration files, settings
// dumps, server logs of the span, administrator logs, product files and the
// outputs of the operating-system commands.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/oscollector/oscollector.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/csv.h"
#include "qvsupport/utils/dump.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"
#include "qvsupport/utils/time.h"

namespace qvlogcollector {

namespace {

// readdir gives no fixed order, so the names are sorted to make the result repeatable. An empty
// list can mean an empty directory or a failed open; only err tells them apart, and it is left
// alone on success.
std::vector<std::string> SortedEntries(const std::string& dir, qv::Status* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = qv::Errorf("open %s: %s", dir, std::string(std::strerror(errno)));
    return names;
  }
  while (auto* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Text of nothing but blanks ends here, so the search from the end below is sure to find a
  // character.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

template <typename M>
std::string MapText(const M& m) {
  std::string s;
  for (const auto& [k, v] : m) {
    // Serves both kinds of map in this code: a string value prints as k:v, a list as k:[a b]. The
    // choice has to be made at compile time, as each branch would not compile for the other type.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      s += (s.empty() ? "" : " ") + k + ":" + v;
    } else {
      std::string l;
      for (auto& x : v) l += (l.empty() ? "" : " ") + x;
      s += (s.empty() ? "" : " ") + k + ":[" + l + "]";
    }
  }
  return "map[" + s + "]";
}

std::string ListText(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " ") + x;
  return "[" + s + "]";
}

// Seconds since the epoch of a time (whole seconds, toward the past).
int64_t Secs(TimePoint t) {
  // duration_cast drops the fraction toward zero, which for times before the epoch is toward the
  // future. One second is taken off there: -1.5 s is cast to -1 and becomes -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         ((t.time_since_epoch() % std::chrono::seconds(1)) < std::chrono::seconds(0) ? 1 : 0);
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction, in the local zone.
qv::Result<TimePoint> ParseLogStamp(const std::string& text) {
  // The text must have the 19 characters of the form, then either nothing or a "." with at least
  // one digit. The fraction is checked but not kept, so "2024-03-05 10:15:30.1" gives 10:15:30.
  auto bad = [&] { return qv::Errorf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse", text); };
  static const char* kForm = "dddd-dd-dd dd:dd:dd";
  if (text.size() < 19) return bad();
  for (size_t i = 0; i < 19; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i]));
    // A "d" in the form stands for a digit; the other characters must match exactly. This check
    // lets std::stoi below work on digits alone, so it cannot throw.
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return bad();
  }
  if (text.size() > 19 &&
      (text[19] != '.' || text.size() == 20 || text.find_first_not_of("0123456789", 20) != std::string::npos)) {
    return qv::Errorf("parsing time %q: extra text: %q", text, text.substr(19));
  }
  auto num = [&](size_t pos, size_t n) { return std::stoi(text.substr(pos, n)); };
  auto t = utils::LocalTime(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2));
  if (!t.ok()) return qv::Errorf("parsing time %q: %s", text, t.status());
  return *t;
}

// One list for the whole process, started as a copy of OSFiles on first use. StartWorker appends
// through the returned reference, so its additions stay in the list.
std::vector<std::string>& CollectFilesList() {
  static std::vector<std::string> l = OSFiles();
  return l;
}

}  // namespace

const std::vector<std::string>& OSFiles() {
  static const std::vector<std::string> f = {"/etc/sysctl.conf", "/etc/sysconfig/network",
                                             "/etc/security/limits.conf", "/var/log/messages",
                                             "/var/log/sa", "/var/log/dmesg", "/etc/redhat-release"};
  return f;
}

// Each entry is a program with its arguments. Those that need a shell, for a builtin such as
// ulimit, a variable or a pipe, go through bash -c. The options of top make it print once in batch
// mode, without which it would not end by itself.
const std::vector<std::vector<std::string>>& OSCommands() {
  static const std::vector<std::vector<std::string>> c = {
      {"df", "-h"},          {"dmidecode"},          {"free"},
      {"ifconfig"},          {"lsof"},               {"netstat", "-rn"},
      {"netstat", "-i"},     {"ps", "aux"},          {"sysctl", "-a"},
      {"bash", "-c", "ulimit -a"}, {"uname", "-a"},  {"bash", "-c", "echo $PATH"},
      {"bash", "-c", "ps -ef | grep solr"}, {"bash", "-c", "ps -ef | grep zookeeper"},
      {"top", "-n", "1", "-b"}, {"sar"}};
  return c;
}

// Makes an inclusive span with both ends to the second. An end given as a date covers that whole
// day: 2024-03-05 ends at 23:59:59. An end with a time covers the minute from there: 10:30:00 ends
// at 10:30:59.
qv::Result<Span> SpanOf(const std::string& start, const std::string& end) {
  auto s = utils::ParseTime(start);
  if (!s.ok()) return qv::Errorf("Failed to parse start time %s: %s", start, s.status());
  auto e = utils::ParseTime(end);
  if (!e.ok()) return qv::Errorf("Failed to parse end time %s: %s", end, e.status());
  TimePoint last;
  if (e->form == utils::TimeForm::kDate) {
    // One calendar day later, in local time (a day need not be 24 hours).
    std::time_t t = std::chrono::system_clock::to_time_t(e->time);
    std::tm tm{};
    localtime_r(&t, &tm);
    // mktime carries an overflowing day into the next month, so January 32 becomes February 1. The
    // DST flag of -1 makes it work out anew whether summer time holds on the new day.
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    last = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  } else {
    last = e->time + std::chrono::seconds(60);
  }
  return Span{s->time, last - std::chrono::seconds(1)};
}

qv::Result<Span> getStartEndDates() { return SpanOf(Opts().StartLog, Opts().EndLog); }

// Both ends count, and fractions are ignored: a time of 23:59:59.7 is still within a span that
// ends at 23:59:59.
bool inTimeSpan(TimePoint start, TimePoint end, TimePoint t) {
  int64_t s = Secs(start), e = Secs(end), x = Secs(t);
  return x >= s && x <= e;
}

// Cuts all three times to their day first, so a file begun at 00:00 counts for a span that starts
// at 15:00 that day.
bool inDateSpan(TimePoint start, TimePoint end, TimePoint t) {
  return inTimeSpan(utils::ParseDate(start), utils::ParseDate(end), utils::ParseDate(t));
}

namespace {

// Lists of "key:value" entries joined by ","; `add` files each entry.
template <typename M, typename Add>
qv::Result<M> ParseEntryList(const std::string& text, const std::string& desc, Add add) {
  // An empty text is a valid empty map. An item that does not split into exactly two parts fails
  // the whole list instead of being skipped. The log may be null here, hence the tests before its
  // use.
  M m;
  auto log = Run().log;
  if (text.empty()) {
    if (log) log->Debugln("%s is empty", desc);
    return m;
  }
  for (const auto& item : utils::SplitList(text, ',')) {
    auto parts = utils::SplitList(item, ':');
    if (parts.size() != 2) return qv::Errorf("%s list is malformed: %s", desc, text);
    add(m, parts[0], parts[1]);
  }
  if (log) log->Debugln("%s: %v", desc, MapText(m));
  return m;
}

}  // namespace

// A key that comes twice keeps its last value: "0:a,0:b" gives 0 the value b. logStringToMapArray
// would keep both.
qv::Result<std::map<std::string, std::string>> logStringToMap(const std::string& text, const std::string& desc) {
  using M = std::map<std::string, std::string>;
  return ParseEntryList<M>(text, desc, [](M& m, const std::string& k, const std::string& v) { m[k] = v; });
}

// Used where one content can have several directories on a host: "0:/a,0:/b" gives 0 the list /a,
// /b in that order.
qv::Result<std::map<std::string, std::vector<std::string>>> logStringToMapArray(const std::string& text,
                                                                                const std::string& desc) {
  using M = std::map<std::string, std::vector<std::string>>;
  return ParseEntryList<M>(text, desc, [](M& m, const std::string& k, const std::string& v) { m[k].push_back(v); });
}

// Answers true at the first row whose stamp lies in the span, so a long file need not be read to
// its end. False means that the end was reached, or the stream broke, without such a row; only a
// failed open is an error.
qv::Result<bool> checkTimeSpanInLog(TimePoint start, TimePoint end, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return qv::Errorf("open %s: %s", file, std::string(std::strerror(errno)));
  auto log = Run().log;
  utils::CSVReader r(in);
  std::vector<std::string> row;
  qv::Status err;
  for (;;) {
    auto k = r.Read(&row, &err);
    if (k == utils::CSVReader::Result::kEnd) return false;
    if (k == utils::CSVReader::Result::kError) {
      if (log) log->Debugln("Failed to read row from file %s: %s", file, err);
      // A malformed row is passed over and reading goes on, but a broken stream would give errors
      // without end, so it stops the loop.
      if (in.bad()) return false;
      continue;
    }
    // The first field is the server's stamp followed by a blank and a zone
    // name of three letters; a shorter field reads like one that does not parse.
    const std::string& f = row.empty() ? std::string() : row[0];
    // Nine characters are cut from the end: four for the blank and zone, five from the fraction.
    // "2024-03-05 10:15:30.123456 UTC" has 30 characters and leaves "2024-03-05 10:15:30.1", which
    // ParseLogStamp accepts. The size test keeps the subtraction from wrapping around.
    auto t = f.size() >= 9 ? ParseLogStamp(f.substr(0, f.size() - 9))
                           : qv::Result<TimePoint>(qv::Errorf("time stamp field %q is too short", f));
    if (!t.ok()) {
      if (log) log->Debugln("Failed to parse time from file %s: %s", file, t.status());
      continue;
    }
    if (inTimeSpan(start, end, *t)) return true;
  }
}

// Picks log files in two steps. The pattern reads a time from the name, and a file of a day
// outside the span is never opened; then checkTimeSpanInLog looks for a row inside it. An empty
// pattern matches no name. A file that fails either step is skipped, and only an unreadable
// directory is an error.
qv::Result<std::vector<std::string>> getFileLogs(const std::string& dir, const std::string& pattern,
                                                 const std::string& content, const Span& span) {
  auto log = Run().log;
  qv::Status err;
  auto names = SortedEntries(dir, &err);
  if (!err.ok()) return qv::Errorf("Failed to list contents of directory %s: %s", dir, err);
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto t = pattern.empty() ? qv::Result<TimePoint>(qv::NewError("no log file name pattern"))
                             : utils::StrftimeParseInLocation(pattern, n, utils::TimeZone::Local());
    if (!t.ok()) {
      log->Debugln("Time parsing failed: %s", t.status());
      continue;
    }
    if (!inDateSpan(span.start, span.end, *t)) continue;
    std::string path = dir + "/" + n;
    auto in = checkTimeSpanInLog(span.start, span.end, path);
    if (!in.ok()) {
      log->Debugln("Time parsing with in logfile failed: %s", in.status());
      continue;
    }
    if (*in) {
      out.push_back(path);
      log->Debugln("Adding file: %s content: %s", n, content);
    }
  }
  return out;
}

// Takes files by the date in their name and, for tools whose flag is set, by the tool's name.
// StartWorker sets the flags while it goes through the content entries, so it must call this
// afterwards.
std::vector<std::string> findQVAdminLogs(const std::string& home, const Span& span, bool qvupgrade, bool qvbackup,
                                         bool qvss, bool qvdr) {
  auto log = Run().log;
  std::vector<std::string> out;
  log->Debugln("findQVAdminLogs() - locating %s/qvAdminLogs directory", home);
  std::string dir = home + "/qvAdminLogs";
  struct stat st {};
  // A missing directory is an expected case on hosts without a coordinator, so it yields an empty
  // list and no error.
  if (::stat(dir.c_str(), &st) != 0) {
    log->Debugln("findQVAdminLogs() - stating %s returned error.. this is normal if not executing on coordinator: %s",
                 dir, std::string(std::strerror(errno)));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  qv::Status err;
  static const std::regex re("_[0-9]{8}");
  for (const auto& n : SortedEntries(dir, &err)) {
    std::string p = dir + "/" + n;
    log->Debugln("findQVAdminLogs() - Testing file '%s' to see if it should be collected", n);
    std::smatch m;
    if (std::regex_search(n, m, re)) {
      // The first "_" with eight digits counts, and the underscore is dropped: "x_20240305.log"
      // gives "20240305".
      std::string d = m[0].str().substr(1);
      log->Debugln("\tRegex match for string: %s", m[0].str());
      std::tm tm{};
      tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
      tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
      tm.tm_mday = std::stoi(d.substr(6, 2));
      bool valid = tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31;
      int want = tm.tm_mday;
      std::time_t t = valid ? ::timegm(&tm) : 0;
      // timegm turns a day that the month lacks into one of the next month: 20240231 becomes March
      // 2. The changed day number gives such a date away, and it is not used.
      valid = valid && tm.tm_mday == want;
      if (valid) {
        TimePoint tp = std::chrono::system_clock::from_time_t(t);
        log->Debugln("\tParsed timestamp %v", d);
        if (inTimeSpan(span.start, span.end, tp)) {
          log->Debugln("\tConfirm that timestamp %v matches.  Adding file %s", d, p);
          out.push_back(p);
        }
      }
    }
    // This test and the three after it go by name alone, so files of a flagged tool are taken
    // whatever their date.
    if (qvupgrade && n.find("qvupgrade") != std::string::npos) {
      log->Debugln("\tadding qvupgrade directory %q", p);
      out.push_back(p);
    }
    if (qvbackup && (n.find("qvbackup") != std::string::npos || n.find("qvrestore") != std::string::npos)) {
      log->Debugln("\tadding qvbackup/qvrestore directory %q", p);
      out.push_back(p);
    }
    if (qvss && n.find("qvss") != std::string::npos) {
      log->Debugln("\tadding qvss log %q", p);
      out.push_back(p);
    }
    if (qvdr && n.find("qvdr") != std::string::npos) {
      log->Debugln("\tadding qvdr log %q", p);
      out.push_back(p);
    }
  }
  log->Debugln("findQVAdminLogs() - List of files to collect from qvAdminLogs: %+v", ListText(out));
  return out;
}

// Reads the port without a server. Only lines that begin with "port" in the first column count,
// the last valid one wins, and 0 is returned if there is none. A line without exactly one "="
// costs a warning, but a value that is not a number is an error.
qv::Result<int> GetPortFromPgConf(const std::string& datadir) {
  std::string path = datadir + "/postgresql.conf";
  std::ifstream in(path);
  if (!in) return qv::Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  int port = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return qv::Errorf("reading %s: token too long", path);
    if (line.compare(0, 4, "port") != 0) continue;
    // Cuts a trailing comment, so "port = 5433 # main" gives 5433. Without a "#" find returns npos
    // and the whole line is kept.
    std::string text = line.substr(0, line.find('#'));
    auto parts = utils::SplitList(text, '=');
    if (parts.size() != 2) {
      Run().log->Warnln("invalid config value %q present in %s", text, path);
      continue;
    }
    // The prefix test above also lets longer names such as "port_x" through; this one compares the
    // whole name.
    if (Trim(parts[0]) != "port") continue;
    std::string v = Trim(parts[1]);
    auto n = utils::ParseInt(v, 10, 64);
    if (!n.ok()) return qv::Errorf("strconv.Atoi: parsing %q: %s", v, n.status().Root().message());
    port = static_cast<int>(*n);
  }
  return port;
}

// Dumps a catalog of the instance at datadir into a file there, finding the port in its
// postgresql.conf. The path is returned and the caller must remove the file. An empty path is a
// success without a file, given when the server says it is in recovery mode.
qv::Result<std::string> GenerateCatalogFile(const std::string& catalog, const std::string& datadir) {
  auto log = Run().log;
  QV_ASSIGN_OR_RETURN(int port, GetPortFromPgConf(datadir));
  std::string query = qv::Sprintf("SELECT * FROM %s", catalog);
  std::string file = datadir + "/" + catalog + ".out";
  log->Debugln("Connecting to database");
  dbutil::Options opts = dbutil::GetDefaultPGOptions();
  opts["dbname"] = "template1";
  opts["port"] = std::to_string(port);
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnectWithOptions(opts, true));
  log->Debugln("Executing: %s", query);
  auto rows = db->Query(query);
  if (!rows.ok()) {
    db->Close();
    if (rows.status().message().find("the database system is in recovery mode") != std::string::npos) return "";
    return rows.status();
  }
  log->Debugln("Dumping to file: %s", file);
  qv::Status s = utils::DumpRowsToFile(rows->get(), file, '|');
  rows->Close();
  db->Close();
  if (!s.ok()) return qv::Errorf("writing sql outputs for %s: %s\n", file, s);
  return file;
}

// Lists one level only; a subdirectory appears as a path of its own and is not entered. An
// unreadable directory gives an empty list and a debug line.
std::vector<std::string> CollectFilePathsFromDirectory(const std::string& dir) {
  qv::Status err;
  auto names = SortedEntries(dir, &err);
  std::vector<std::string> out;
  if (!err.ok()) {
    Run().log->Debugln("reading directory  %q: %v. Skipping directory.", dir, err);
    return out;
  }
  for (auto& n : names) out.push_back(dir + "/" + n);
  return out;
}

// Gathers paths first and makes the archive in one call at the end. A malformed list, a span that
// does not parse or a failed archive ends the run with an error, while a missing dump or log
// directory costs only itself.
qv::Status StartWorker() {
  auto log = Run().log;
  const Options& o = Opts();
  RunState& r = Run();
  if (qv::Status s = SetupWorkingDir(r.segmentDir); !s.ok()) {
    log->Errorln("Failed to setup working directory %s so we must exit", r.segmentDir);
    return s;
  }
  // Set only once the setup has succeeded, so the flag never claims a directory that this run
  // failed to set up.
  r.createdDir = true;
  std::vector<std::string> dumps;
  // Removes the catalog dumps on every return from here on. They lie in the data directories and
  // have to last until CollectFiles has read them, so they cannot be removed earlier. The cleaner
  // holds a reference and must be declared after the list to be destroyed before it.
  struct DumpCleaner {
    std::vector<std::string>& d;
    ~DumpCleaner() {
      for (auto it = d.rbegin(); it != d.rend(); ++it) ::unlink(it->c_str());
    }
  } cleaner{dumps};

  auto& files = CollectFilesList();
  std::map<std::string, std::vector<std::string>> contentMap;
  std::string lastDataDir;
  bool qvtext = false, qvupgrade = false, qvbackup = false, qvss = false, qvdr = false;
  std::string adminLogDir;
  bool adminLogDirKnown = false;
  auto addDir = [&](const std::string& dir) {
    auto l = CollectFilePathsFromDirectory(dir);
    files.insert(files.end(), l.begin(), l.end());
  };
  // Each entry is "key:value". A key with a "|" tag names a product's directory or file; one
  // without is a content ID with its data directory. The tags are tried in turn and the first
  // match decides.
  if (!o.Contents.empty()) {
    for (const auto& entry : utils::SplitList(o.Contents, ',')) {
      auto kv = utils::SplitList(entry, ':');
      if (kv.size() != 2) return qv::NewError("Content list is malformed: " + o.Contents);
      const std::string &key = kv[0], &value = kv[1];
      contentMap[key].push_back(value);
      bool dump = true;
      if (key.find("|QVTEXT") != std::string::npos) {
        if (value.size() > 4 && value.ends_with(".conf")) {
          files.push_back(value);
        } else {
          files.push_back(value + "/logs");
          if (value.find("solr") != std::string::npos) {
            files.push_back(value + "/solr.in.sh");
            files.push_back(value + "/log4j.properties");
          }
        }
        qvtext = true;
      } else if (key.find("|VEXA") != std::string::npos) {
        addDir(value);
      } else if (key.find("|QVBACKUP") != std::string::npos) {
        addDir(value);
        qvbackup = true;
      } else if (key.find("|QVUPGRADE") != std::string::npos) {
        qv::Status err;
        auto names = SortedEntries(value, &err);
        qvupgrade = true;
        if (!err.ok()) {
          log->Debugln("reading directory  %q: %v. Skipping directory.", value, err);
          // This also skips the settings dump below, which could not be written to an unreadable
          // directory.
          continue;
        }
        for (auto& n : names) {
          if (n != "qv_era") files.push_back(value + "/" + n);
        }
      } else if (key.find("|QVSS") != std::string::npos) {
        // The lookup is done at most once for the run, and a failed one is remembered as an empty
        // path.
        if (!adminLogDirKnown) {
          auto d = utils::GetQvAdminLogDir();
          adminLogDir = d.ok() ? *d : "";
          adminLogDirKnown = true;
        }
        if (value == adminLogDir) {
          // In the shared administrator log directory only files named after the tool are wanted,
          // so the flag leaves the choice to findQVAdminLogs. A directory of its own is taken
          // whole.
          qvss = true;
        } else {
          addDir(value);
        }
      } else if (key.find("|QVCC") != std::string::npos) {
        addDir(value);
      } else if (key.find("|QVDR") != std::string::npos) {
        addDir(value);
        qvdr = true;
        dump = false;
      } else {
        lastDataDir = value;
        if (key == "-1") files.push_back(value + "/qvsegconfig_dump");
        files.push_back(value + "/pg_hba.conf");
        files.push_back(value + "/postgresql.conf");
      }
      if (!dump) continue;
      auto d = GenerateCatalogFile("pg_settings", value);
      // A failed dump costs a warning and nothing else. An empty path means there is no file to
      // collect or remove.
      if (!d.ok()) {
        log->Warnln("Unable to collect pg_settings catalog information for %s: %s", value, d.status());
      } else if (!d->empty()) {
        files.push_back(*d);
        dumps.push_back(*d);
      }
    }
  }
  // Placed after the loop because the data directory may come later in the list than the entry
  // that sets qvtext. With several data directories the last one is used.
  if (qvtext && !lastDataDir.empty()) {
    for (const char* f : {"qvtext.conf", "qvtxtenvs.conf", "zoo_cluster.conf"}) files.push_back(lastDataDir + "/" + f);
  }
  QV_ASSIGN_OR_RETURN(auto names, logStringToMap(o.logFileName, "LogFilename"));
  QV_ASSIGN_OR_RETURN(auto dirs, logStringToMapArray(o.logDirectory, "LogDirectory"));
  log->Debugln("LogDirectoryMap: %v", MapText(dirs));

  QV_ASSIGN_OR_RETURN(Span span, getStartEndDates());
  // A content without an entry gets an empty pattern, with which getFileLogs takes no file.
  auto patternOf = [&](const std::string& content) {
    auto it = names.find(content);
    return it == names.end() ? std::string() : it->second;
  };
  // A log directory that is missing or unreadable costs its own logs only:
  // the host's other files still make its archive.
  auto add_logs = [&](const std::string& d, const std::string& content) {
    auto l = getFileLogs(d, patternOf(content), content, span);
    if (!l.ok()) {
      log->Warnln("No logs of content %s collected: %s", content, l.status());
      return;
    }
    files.insert(files.end(), l->begin(), l->end());
  };
  for (const auto& [content, list] : dirs) {
    for (const auto& d : list) add_logs(d, content);
  }
  // The usual "log" directory below each data directory is tried as well as those listed above,
  // since LogDirectoriesFor leaves the default setting out of its map. Keys with "|" belong to
  // products and have no server logs there.
  for (const auto& [key, list] : contentMap) {
    if (key.find('|') != std::string::npos) continue;
    for (const auto& d : list) add_logs(d + "/log", key);
  }
  log->Debugln("Testing logs to see if they fall between %v and %v", o.StartLog, o.EndLog);
  auto home = utils::GetQvadminHomeDir();
  auto admin = findQVAdminLogs(home.ok() ? *home : "", span, qvupgrade, qvbackup, qvss, qvdr);
  files.insert(files.end(), admin.begin(), admin.end());
  log->Debugln("final list of files to collect: %+v", ListText(files));

  // These two are globals of the collector and must be set before CollectFiles is called.
  oscollector::FreeSpaceThreshold = r.freeSpace;
  oscollector::ExitOnError = false;
  // The last part of the path names the archive. If there is no slash, rfind gives npos, adding
  // one wraps to 0 and the whole string is used.
  std::string name = r.segmentDir.substr(r.segmentDir.rfind('/') + 1);
  auto c = oscollector::CollectFiles(files, OSCommands(), r.workingDirectory, true, name, log);
  if (!c.status.ok()) {
    // An archive of that name that was there before (the builder could not
    // create it) is not this run's to remove.
    if (!c.path.empty() && !c.status.message().starts_with("open " + c.path)) {
      auto rr = utils::RunCommand({r.rm, "-f", "--", c.path}, utils::CommandOptions{std::nullopt, true, false});
      if (!rr.status.ok()) log->Errorln("Removing of %s file failed: %s\n%s", c.path, rr.result.out, rr.status);
    }
    return c.status;
  }
  log->Infoln("Created Tarfile %s", c.path);
  return qv::Status::OK();
}

}  // namespace qvlogcollector
