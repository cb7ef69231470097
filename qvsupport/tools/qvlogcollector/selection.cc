// Which instances a run collects, where their logs are and how their log
// files are named, folded into the per-host lists the workers receive.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/tools/qvlogcollector/qvlogcollector.h"
#include "qvsupport/utils/env.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"

namespace qvlogcollector {

using qvdbarray::Instance;

namespace {

std::string JoinComma(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

std::string ListText(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " ") + x;
  return "[" + s + "]";
}

std::string PairsText(const std::vector<Pair>& pairs) {
  std::string s;
  for (auto& p : pairs) {
    s += (s.empty() ? "" : " ") + qvdbarray::QvFormat(p.primary, false) + ":" + qvdbarray::QvFormat(p.mirror, false);
  }
  return "map[" + s + "]";
}

// Puts the primary in first, then the mirror unless the pair has none or primaryOnly is set.
// SelectInstances passes WithQvdrRecovery as that flag for content IDs, and false for failed
// pairs, where both sides are wanted.
void AppendPair(std::vector<Instance>& out, const Pair& p, bool primaryOnly) {
  out.push_back(p.primary);
  if (p.hasMirror() && !primaryOnly) out.push_back(p.mirror);
}

void SelectHosts(const qvdbarray::QVDBArray& a, const std::vector<std::string>& names, bool countLine,
                 std::vector<Instance>& out) {
  auto log = Run().log;
  for (const auto& h : names) {
    auto inst = a.GetHostInstances(h);
    if (countLine) log->Debugln("host seg lenth=%d for host %s", static_cast<int>(inst.size()), h);
    // A host that holds just the coordinator or the standby can come back with no instances. It is
    // still a known name, so it gets no warning; SelectInstances adds those two itself.
    bool coordHost = h == a.Coordinator.Hostname || (a.HasStandby() && h == a.Standby.Hostname);
    if (inst.empty() && !coordHost) log->Warnln("Hostname %s not found... Skipping", h);
    out.insert(out.end(), inst.begin(), inst.end());
  }
}

}  // namespace

// Turns the flat segment list into one pair per content ID, with the ID as index. With n primaries
// the IDs must be 0..n-1: for two primaries, content 2 is refused. Since n primaries then fill n
// slots without doubling, each returned pair has a primary, while its mirror may be empty. Bad
// segments are gathered first so that one error names them together.
qv::Result<std::vector<Pair>> BuildPairs(const qvdbarray::QVDBArray& a) {
  int n = 0;
  for (const auto& s : a.Segments) n += s.PRole == "p";
  std::vector<Pair> slots(static_cast<size_t>(n));
  std::vector<std::string> outside, doubled;
  for (const auto& s : a.Segments) {
    if (s.Content < 0 || s.Content >= n) {
      outside.push_back(qv::Sprintf("%d (dbid %d)", s.Content, s.Dbid));
      continue;
    }
    // A role other than "p" counts as a mirror. The index is valid here because the range test
    // above has already turned away the rest.
    Instance& slot = s.PRole == "p" ? slots[s.Content].primary : slots[s.Content].mirror;
    // A Dbid of 0 marks a slot that is still empty, so a second segment of the same content and
    // role is reported instead of replacing the first.
    if (slot.Dbid != 0) {
      doubled.push_back(qv::Sprintf("%d (dbid %d)", s.Content, s.Dbid));
      continue;
    }
    slot = s;
  }
  if (!outside.empty()) {
    return qv::Errorf("Segment content IDs outside 0..%d (the number of primaries less one): %s", n - 1,
                      JoinComma(outside));
  }
  if (!doubled.empty()) return qv::Errorf("Segment content IDs held twice by one role: %s", JoinComma(doubled));
  return slots;
}

// Finds the pairs that the configuration history mentions within the span. The query gives each
// dbid once, and a dbid is then matched against both sides of the current pairs; one that fits
// neither side of a pair is dropped.
qv::Result<std::vector<Pair>> ScanSegHistory(const qvdbarray::QVDBArray& a) {
  QV_ASSIGN_OR_RETURN(auto db, dbutil::QVDBConnect("template1", true));
  QV_ASSIGN_OR_RETURN(auto pairs, BuildPairs(a));
  // The span texts are compared with each entry's day as text, so the end
  // day counts whatever its time; they reach the server as parameters.
  auto rows = db->Query(
      "select dbid from qv_configuration_history where to_char(time, 'YYYY-MM-DD') >= $1 "
      "and to_char(time, 'YYYY-MM-DD') <= $2 group by 1 ;",
      {Opts().StartLog, Opts().EndLog});
  if (!rows.ok()) {
    db->Close();
    return rows.status();
  }
  std::vector<Pair> out;
  for (int i = 0; i < rows->NumRows(); ++i) {
    int dbid = std::atoi(PQgetvalue(rows->get(), i, 0));
    for (const auto& p : pairs) {
      // The mirror is compared only when there is one, so the zero Dbid of an empty mirror cannot
      // match.
      if (p.primary.Dbid == dbid || (p.hasMirror() && p.mirror.Dbid == dbid)) {
        // Primary and mirror may both be in the history: if a pair has dbids 2 and 5 and both come
        // back, the pair is still added once.
        if (std::find_if(out.begin(), out.end(), [&](const Pair& q) { return q.primary == p.primary; }) ==
            out.end()) {
          out.push_back(p);
        }
        break;
      }
    }
  }
  rows->Close();
  db->Close();
  return out;
}

// The first option set wins, in the order Hosts, GetFailed, Contents, HostFile; the later ones are
// then ignored. Names or IDs that match nothing cost a warning and not the run, so the result can
// be empty when SkipCoordinator is set.
std::vector<Instance> SelectInstances(const qvdbarray::QVDBArray& a, const std::vector<Pair>& pairs,
                                      const std::vector<Pair>& history, const Options& o) {
  auto log = Run().log;
  std::vector<Instance> out;
  if (!o.Hosts.empty()) {
    log->Infoln("Verifying hostnames passed through -h option");
    auto names = utils::SplitList(o.Hosts, ',');
    log->Debugln("host list=%v", ListText(names));
    SelectHosts(a, names, true, out);
  } else if (o.GetFailed) {
    log->Infoln("Verifying failed segments for timeframe %s -> %s", o.StartLog, o.EndLog);
    std::vector<Pair> failed;
    for (const auto& p : pairs) {
      if (p.primary.Status == "d") failed.push_back(p);
    }
    log->Debugln("failed segs = %v", PairsText(failed));
    if (Run().offline) {
      log->Infoln("In offline mode all failed segment will be considered for log collection");
    } else {
      // History pairs join those whose primary is down now, compared by primary so that a pair in
      // both lists is collected once. Offline the history argument is not used.
      for (const auto& h : history) {
        if (std::find_if(failed.begin(), failed.end(), [&](const Pair& q) { return q.primary == h.primary; }) ==
            failed.end()) {
          failed.push_back(h);
        }
      }
      log->Debugln("History segs = %v", PairsText(history));
    }
    for (const auto& p : failed) AppendPair(out, p, false);
    if (failed.empty()) log->Warnln("No failed segments were detected for timeframe %s -> %s", o.StartLog, o.EndLog);
  } else if (!o.Contents.empty()) {
    log->Infoln("Verifying content ID's passed through -c option");
    for (const auto& piece : utils::SplitList(o.Contents, ',')) {
      bool found = false;
      for (const auto& p : pairs) {
        // The comparison is between texts, so "1" finds content 1 but "01" does not.
        if (std::to_string(p.primary.Content) == piece) {
          AppendPair(out, p, o.WithQvdrRecovery);
          found = true;
          break;
        }
      }
      // Content -1 is not among the pairs and gets no warning, as the coordinator is added below.
      if (!found && piece != "-1") log->Warnln("Content ID %s not found... Skipping", piece);
    }
  } else if (!o.HostFile.empty()) {
    log->Infoln("Verifying hostnames passed through -hostfile option");
    log->Debugln("Need to scan hostfile:%s", o.HostFile);
    auto names = utils::ParseHostList(o.HostFile);
    std::vector<std::string> list;
    if (!names.ok()) {
      // An unreadable host file leaves the list empty and the run goes on, with the coordinator
      // and standby still to be added.
      log->Errorln("Unable to read provided hostfile %s: %s", o.HostFile, names.status());
    } else {
      list = *names;
    }
    log->Debugln("Hostlist from file=%v", ListText(list));
    SelectHosts(a, list, false, out);
  }
  if (!o.SkipCoordinator) {
    out.push_back(a.Coordinator);
    if (a.HasStandby()) out.push_back(a.Standby);
  }
  return out;
}

// Works out each instance's log directory from the log_directory setting. An empty map stands for
// the default "log", which StartWorker looks for below each data directory anyway.
std::map<Instance, std::string> LogDirectoriesFor(const std::string& setting, const std::vector<Instance>& sel) {
  std::map<Instance, std::string> out;
  if (setting == "log" || sel.empty()) return out;
  if (!setting.empty() && setting[0] == '/') {
    // An absolute directory is common to the instances of a host, so the dbid keeps them apart:
    // "/var/qvlogs" and dbid 5 give "/var/qvlogs/5".
    for (const auto& i : sel) out[i] = utils::CleanPath(setting + "/" + std::to_string(i.Dbid));
    return out;
  }
  // A relative setting that leads outside the data directory is shared by
  // the instances of a host: each gets a directory named by its dbid below it.
  std::string d = utils::CleanPath(sel.front().SegDir);
  std::string joined = utils::CleanPath(d + "/" + setting);
  std::error_code ec;
  std::string rel = std::filesystem::path(joined).lexically_relative(d).string();
  // With data directory /data/p/seg0, "../logs" gives the relative path "../logs" and is outside,
  // while "mylogs" stays inside. Testing for "../" with its slash keeps a name such as "..logs"
  // inside. The first instance decides for them all.
  bool outside = rel.empty() || rel == ".." || rel.rfind("../", 0) == 0;
  for (const auto& i : sel) {
    std::string p = utils::CleanPath(i.SegDir + "/" + setting);
    if (outside) p = utils::CleanPath(p + "/" + std::to_string(i.Dbid));
    out[i] = p;
  }
  return out;
}

namespace {

qv::Result<std::vector<dbutil::Row>> QueryRows(const std::string& q) {
  bool utility = dbutil::CheckClusterIsInSingleNodeMode();
  QV_ASSIGN_OR_RETURN(auto rows, dbutil::RunSimpleQuery(q, utility));
  // The result array is built before the rows are closed, as a closed result can no longer be
  // read.
  auto all = dbutil::GetResultsArray(rows);
  rows.Close();
  return all;
}

}  // namespace

// Offline there is no server to ask, so the setting comes from the configuration file, and a
// missing or empty one counts as "log". Online the server must answer with exactly one row.
qv::Result<std::map<Instance, std::string>> CollectLogDirectory(const std::vector<Instance>& sel) {
  std::string value;
  if (Run().offline) {
    QV_ASSIGN_OR_RETURN(auto g, utils::GetGucValueFromConfFile("log_directory", ""));
    value = g.found && !g.value.empty() ? g.value : "log";
  } else {
    const std::string q = "show log_directory";
    QV_ASSIGN_OR_RETURN(auto rows, QueryRows(q));
    if (rows.size() != 1) {
      return qv::Errorf("Expected result 1, but got %d for query `%s`", static_cast<int>(rows.size()), q);
    }
    value = rows[0].empty() ? "" : rows[0][0];
  }
  return LogDirectoriesFor(value, sel);
}

// Builds one string per host, such as "0:/d/a,1:/d/b", the form that logStringToMapArray takes
// apart again. Since "," and ":" are the separators, neither may stand in a path.
HostLists getSegmentLogDirectory(const std::map<Instance, std::string>& dirs) {
  HostLists out;
  for (const auto& [i, d] : dirs) {
    std::string& l = out[i.Hostname];
    l += (l.empty() ? "" : ",") + qv::Sprintf("%d:%s", i.Content, d);
  }
  return out;
}

// The keys are bare content IDs; StartWorker tells such data directories from product entries by
// the "|" in the latter's keys.
HostLists GetSegContentMaps(const std::vector<Instance>& sel) {
  HostLists out;
  for (const auto& i : sel) {
    std::string& l = out[i.Hostname];
    l += (l.empty() ? "" : ",") + qv::Sprintf("%d:%s", i.Content, i.SegDir);
  }
  return out;
}

// Gives each host the values of the contents it holds. Entries follow the order of the rows, so
// rows 0:a and 1:b make "0:a,1:b" for a host selected as 1, 0. A content without a row adds
// nothing, and a host left without entries gets no key.
HostLists createHostToSegmentMapping(const std::vector<Instance>& sel,
                                     const std::vector<std::pair<int, std::string>>& rows) {
  std::map<std::string, std::vector<int>> contents;
  std::vector<std::string> order;
  for (const auto& i : sel) {
    if (!contents.count(i.Hostname)) order.push_back(i.Hostname);
    contents[i.Hostname].push_back(i.Content);
  }
  HostLists out;
  for (const auto& [content, value] : rows) {
    for (const auto& h : order) {
      for (int c : contents[h]) {
        if (c != content) continue;
        std::string& l = out[h];
        l += (l.empty() ? "" : ",") + qv::Sprintf("%d:%s", content, value);
      }
    }
  }
  return out;
}

// Offline every instance gets the same fixed pattern, because the setting is not read from a
// server. Online each content has its own value, matched to the hosts by
// createHostToSegmentMapping.
qv::Result<HostLists> getSegmentLogFilenames(const std::vector<Instance>& sel) {
  if (Run().offline) {
    HostLists out;
    for (const auto& i : sel) {
      std::string& l = out[i.Hostname];
      l += (l.empty() ? "" : ",") + qv::Sprintf("%d:%s", i.Content, std::string("qvdb-%Y-%m-%d_%H%M%S.csv"));
    }
    return out;
  }
  QV_ASSIGN_OR_RETURN(auto rows,
                      QueryRows("SELECT paramsegment, paramvalue FROM qv_toolkit.qv_param_setting('log_filename');"));
  std::vector<std::pair<int, std::string>> pairs;
  for (const auto& r : rows) {
    if (r.size() < 2) return qv::NewError("qv_param_setting returned a row without two columns");
    pairs.emplace_back(std::atoi(r[0].c_str()), r[1]);
  }
  return createHostToSegmentMapping(sel, pairs);
}

void ConfirmCollection(const std::vector<Instance>& sel, const std::map<Instance, std::string>& dirs) {
  auto log = Run().log;
  log->Infoln("\nThe following will be collected:");
  log->Infoln("SEGMENTS");
  for (const auto& i : sel) log->Infoln("    %s:%d:%s", i.Hostname, i.Port, i.SegDir);
  for (const auto& [i, d] : dirs) log->Infoln("    %s:%d:%s", i.Hostname, i.Port, d);
  log->Infoln("LOG DATES\n    %s -> %s", Opts().StartLog, Opts().EndLog);
  log->Infoln("OUTPUT DIRECTORY\n    %s", Run().coordinatorDir);
  std::cout << "\nProceed with collection? Yy|Nn (default=Y): " << std::flush;
  // The answer is echoed so that the output reads as if it had been typed, and standard input is
  // left untouched.
  if (Opts().DisablePrompt) {
    std::cout << "y\n" << std::flush;
    return;
  }
  std::string w;
  // Input that ends or fails before a word is read counts as yes.
  if (!(std::cin >> w)) w = "y";
  // The unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  // A refusal ends the whole process here with exit code 0, so callers need not handle it.
  if (w != "y" && w != "yes") std::exit(0);
}

}  // namespace qvlogcollector
