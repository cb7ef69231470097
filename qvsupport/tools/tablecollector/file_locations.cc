// Where a relation's files lie on the chosen instances (the catalog gives
// the directory and the file node, a worker on the instance's host lists the
// files that exist), the archives that hold them, one per instance and
// tablespace, the manifest of archives and files, and the copies back to the
// coordinator host.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/row_iter.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/tools/tablecollector/state.h"
#include "qvsupport/tools/tablecollector/tablecollector.h"
#include "qvsupport/tools/tablecollector/tabwriter.h"
#include "qvsupport/utils/remote.h"
#include "qvsupport/utils/strconv.h"

namespace tablecollector {

namespace {

// One row of the file-location query: one relation on one instance.
struct FileMap {
  uint32_t Oid = 0;
  // TablespaceName holds a number as text: the relation's reltablespace or, when that is 0, the
  // oid of the current database. It goes into the archive name and into the key by which Files
  // merges records.
  std::string Relname, TablespaceName;
  uint32_t Dboid = 0;
  std::string Relfilenode;
  int Dbid = 0, Content = 0;
  // The tablespace oid in effect: a reltablespace of 0 is replaced by the default tablespace of
  // the database.
  uint32_t Fsoid = 0;
  // PathAdd is the relation's directory below the data directory, with its closing slash: a file
  // path of base/16384/24576 gives base/16384/. FseLocation is the data directory of the row's
  // instance.
  std::string PathAdd, FseLocation;
};

// The coordinator's own file node is that of content -1 (coordinator and
// standby); each segment's comes from its own catalog.
const char* const kFileLocationQuery =
    "WITH filemap as (SELECT DISTINCT pg_cl.oid as oid, "
    "pg_cl.relname as relname, "
    "CASE WHEN pg_cl.reltablespace = 0 THEN pgd.oid ELSE pg_cl.reltablespace END as tspcname, "
    "pgd.oid as dboid, "
    "qsc.dbid as dbid, qsc.content as content, "
    "CASE WHEN pg_cl.reltablespace = 0 THEN pgd.dattablespace ELSE pg_cl.reltablespace END as fsoid, "
    "REGEXP_REPLACE(pg_relation_filepath(pg_cl.oid), '/[^/]*$', '') || '/' as path_add, "
    "qsc.datadir as fselocation "
    "FROM qv_segment_configuration qsc, pg_database pgd, pg_class pg_cl, pg_tablespace "
    "WHERE pgd.datname= current_database()) "
    "SELECT  foo.oid, foo.relname, foo.tspcname, foo.dboid,  sd.relfilenode as relfilenode_path, foo.dbid, "
    "foo.content, foo.fsoid, foo.path_add, foo.fselocation "
    "FROM filemap foo "
    "JOIN qv_segment_configuration sc ON foo.dbid = sc.dbid "
    "JOIN (SELECT -1 AS qv_segment_id, pg_relation_filenode(oid) AS relfilenode FROM pg_class WHERE oid = %d "
    "UNION ALL "
    "SELECT qv_segment_id, pg_relation_filenode(oid) AS relfilenode FROM qv_dist_random('pg_class') WHERE oid = %d"
    ") sd ON sc.content = sd.qv_segment_id "
    "WHERE oid =  %d";

std::string Format(const FileMap& f) {
  return qv::Sprintf(
      "{Oid:%d Relname:%s TablespaceName:%s Dboid:%d Relfilenode:%s Dbid:%d Content:%d Fsoid:%d PathAdd:%s "
      "FseLocation:%s}",
      f.Oid, f.Relname, f.TablespaceName, f.Dboid, f.Relfilenode, f.Dbid, f.Content, f.Fsoid, f.PathAdd,
      f.FseLocation);
}

std::string Format(const FileLocation& l) {
  return qv::Sprintf("{Hostname:%s Dbid:%d Content:%d TablespaceName:%s Files:%v FileLoc:%s Role:%s}", l.Hostname,
                     l.Dbid, l.Content, l.TablespaceName, l.Files, l.FileLoc, l.Role);
}

// The base names of a FilepathGlob reply (none when it holds no list).
std::vector<std::string> msgGetBasenames(const tasklet::Message& reply) {
  std::vector<std::string> out;
  // A reply without a list and a list without entries both give an empty result, so a caller that
  // must tell failure from "no match" has to look at Response first.
  if (!reply.Data || !std::holds_alternative<tasklet::StringList>(*reply.Data)) return out;
  for (const auto& p : std::get<tasklet::StringList>(*reply.Data)) {
    auto slash = p.rfind('/');
    out.push_back(slash == std::string::npos ? p : p.substr(slash + 1));
  }
  return out;
}

// Works in two passes over the same rows and hosts: the first packs one glob message per matching
// dbid and waits for them together, the second turns each reply into a FileLocation. A row whose
// dbid is on none of the given hosts is dropped, which is how the choice of instances limits the
// collection.
qv::Result<std::vector<std::shared_ptr<FileLocation>>> taskletGetFileLocations(const std::vector<FileMap>& rows,
                                                                               const OidNode& node,
                                                                               const HostMap& hosts) {
  std::map<int, tasklet::Message> msgs;  // by dbid; map nodes stay where they are once queued
  for (const auto& row : rows) {
    for (const auto& [host, insts] : hosts) {
      for (const auto& inst : insts) {
        if (inst.Dbid != row.Dbid) continue;
        // Finds only the numbered extension files: for file node 24576 it matches 24576.1 and
        // 24576.2, but neither 24576 itself nor 24576_fsm. The parts are quoted one by one so that
        // the star at the end is the only wildcard.
        std::string pattern =
            GlobQuote(row.FseLocation) + "/" + GlobQuote(row.PathAdd) + GlobQuote(row.Relfilenode) + ".*";
        auto m = tasklet::MsgPack(tasklet::FilepathGlob, tasklet::Call1{pattern}, host);
        if (!m.ok()) {
          Log()->Errorln("taskletGetFileLocations: Failed to pack message");
          return m.status();
        }
        msgs[row.Dbid] = std::move(*m);
      }
    }
  }
  // The queue works on pointers into msgs, so msgs has to outlive the wait, and the replies are
  // read from it afterwards.
  std::vector<tasklet::Message*> order;
  for (auto& [_, m] : msgs) order.push_back(&m);
  QV_RETURN_IF_ERROR(tasklet::QueueAndWait(order));
  // One instance that fails ends the lookup for the relation, so no partial list of locations is
  // returned.
  for (auto* m : order) {
    if (m->Response != tasklet::MSG_ERR_NONE) {
      return qv::Errorf("Bad response from tasklet on %s: %s", m->Host, m->ResponseName());
    }
  }
  std::vector<std::shared_ptr<FileLocation>> out;
  for (const auto& row : rows) {
    for (const auto& [host, insts] : hosts) {
      for (const auto& inst : insts) {
        if (inst.Dbid != row.Dbid) continue;
        auto loc = std::make_shared<FileLocation>();
        loc->Hostname = host;
        loc->Dbid = row.Dbid;
        loc->Content = row.Content;
        loc->TablespaceName = row.TablespaceName;
        std::vector<std::string> names = msgGetBasenames(msgs[row.Dbid]);
        // The pattern needs a dot after the file node, so the first file of the relation, which
        // has no suffix, is added by hand and comes last in the list.
        names.push_back(row.Relfilenode);
        // Names stay relative to the data directory, as in base/16384/24576.1, because
        // CollectFiles passes that directory separately.
        for (const auto& n : names) loc->Files.push_back(row.PathAdd + n);
        loc->FileLoc = row.FseLocation;
        loc->Role = inst.Role;
        // A plain pointer back to the tree node: the node must stay at this address for as long as
        // the record is used. getChildren meets this by allocating each node on the heap.
        loc->tableinfo = &node;
        Log()->Debugln("Filelocation result: %v", Format(*loc));
        out.push_back(std::move(loc));
      }
    }
  }
  return out;
}

// Turns /data// into /data, but leaves a lone / and an empty string as they are.
std::string TrimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace


// Puts a backslash before each glob character, so that a directory named data[1] becomes data\[1\]
// and matches only itself.
std::string GlobQuote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Needs only node.Oid to be set, so getChildren can call it while the rest of the node is still
// being built. The records it returns point back to the node.
qv::Result<std::vector<std::shared_ptr<FileLocation>>> getOidFileLocations(const OidNode& node, dbutil::DB& db,
                                                                          const HostMap& hosts) {
  Log()->Debugln("Getting list of files for oid: %d", node.Oid);
  // The oid fills three places: the coordinator's file node, the file nodes of the segments, and
  // the final filter on the relation.
  auto rows = db.Query(qv::Sprintf(kFileLocationQuery, node.Oid, node.Oid, node.Oid));
  if (!rows.ok()) {
    Log()->Errorln("Could not retrieve oid from database: %s", rows.status());
    return rows.status();
  }
  auto table = dbutil::GetResultsArray(*rows);
  // Closed before the result is checked, so the rows are released on failure too and the one
  // connection is free for the next query.
  rows->Close();
  if (!table.ok()) return table.status();
  std::vector<FileMap> maps;
  for (dbutil::Row r : *table) {
    // Pads a short row with empty strings, so that the indexes up to r[9] below are valid.
    r.resize(10);
    FileMap f;
    for (auto [field, text] : {std::pair{&f.Oid, &r[0]}, std::pair{&f.Dboid, &r[3]}, std::pair{&f.Fsoid, &r[7]}}) {
      auto v = ParseOid(*text);
      if (!v.ok()) {
        // An oid that does not parse ends the lookup, whereas a bad dbid or content below is only
        // logged and its field keeps the default 0.
        Log()->Errorln("getOidFileLocations: Could not convert result to uint");
        return v.status();
      }
      *field = *v;
    }
    for (auto [field, text] : {std::pair{&f.Dbid, &r[5]}, std::pair{&f.Content, &r[6]}}) {
      auto v = utils::ParseInt(*text, 10, 64);
      if (!v.ok()) {
        Log()->Errorln("getOidFileLocations: Could not convert result to int");
        continue;
      }
      *field = static_cast<int>(*v);
    }
    f.Relname = r[1];
    f.TablespaceName = r[2];
    f.Relfilenode = r[4];
    f.PathAdd = r[8];
    f.FseLocation = r[9];
    Log()->Debugln("Got file location: %v", Format(f));
    maps.push_back(std::move(f));
  }
  // The catalog returns the instances in no order; the manifest lists them by dbid.
  std::stable_sort(maps.begin(), maps.end(), [](const FileMap& a, const FileMap& b) { return a.Dbid < b.Dbid; });
  return taskletGetFileLocations(maps, node, hosts);
}

// Children come before the node's own files at each level, so a table's files follow those of its
// toast table and indexes. The records are shared with the tree, not copied.
std::vector<std::shared_ptr<FileLocation>> allFiles(const OidNode& node) {
  std::vector<std::shared_ptr<FileLocation>> out;
  for (const auto& c : node.Children) {
    auto sub = allFiles(*c);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  out.insert(out.end(), node.nodeFiles.begin(), node.nodeFiles.end());
  return out;
}

// Gives one record per archive. If a table has base/5/100 and its index base/5/200 on the same
// dbid, host and tablespace, the result is a single record listing both files. Other fields, such
// as tableinfo, are those of the first record met.
std::vector<FileLocation> Files(const OidNode& node) {
  std::vector<FileLocation> merged;
  std::map<std::tuple<int, std::string, std::string>, size_t> at;  // (dbid, tablespace, host) to its record
  for (const auto& loc : allFiles(node)) {
    auto key = std::make_tuple(loc->Dbid, loc->TablespaceName, loc->Hostname);
    auto it = at.find(key);
    if (it == at.end()) {
      // Keeps an index instead of a pointer, since push_back may move the records.
      at.emplace(key, merged.size());
      // Copies the record, so the files appended later do not show up in the tree's own nodeFiles,
      // which PrintCollectInfo lists per relation.
      merged.push_back(*loc);
    } else {
      auto& files = merged[it->second].Files;
      files.insert(files.end(), loc->Files.begin(), loc->Files.end());
    }
  }
  for (const auto& m : merged) Log()->Debugln("Got filelist: %v", Format(m));
  return merged;
}

// Dbid 2 with content 0, role p and tablespace 16384 gives tableCollect-16384-p.2.0- followed by
// the run's timestamp. The check, the collection, the manifest and the download each build the
// name anew, so S().ts must not change between them.
std::string GetArchiveName(const FileLocation& loc) {
  return qv::Sprintf("%s-%s-%s.%d.%d-%s", std::string("tableCollect"), loc.TablespaceName, loc.Role, loc.Dbid,
                     loc.Content, S().ts);
}

// The archive lies in the instance's own data directory. The suffix is added here because
// GetArchiveName leaves it out.
std::string GetSCPPath(const FileLocation& loc) { return TrimSlashes(loc.FileLoc) + "/" + GetArchiveName(loc) + ".tgz"; }

// Has to run before CollectFiles, whose archives would otherwise be found here. An empty local_dir
// skips the look at the coordinator host's directory, and the first conflict ends the check.
qv::Status CheckNoArchives(const std::vector<FileLocation>& merged, const std::string& local_dir) {
  std::vector<tasklet::Message> msgs;
  msgs.reserve(merged.size());
  for (const auto& loc : merged) {
    QV_ASSIGN_OR_RETURN(tasklet::Message m,
                        tasklet::MsgPack(tasklet::FilepathGlob, tasklet::Call1{GlobQuote(GetSCPPath(loc))},
                                         loc.Hostname));
    msgs.push_back(std::move(m));
  }
  // Pointers are taken only once msgs is complete, because a growing vector could move its
  // messages.
  std::vector<tasklet::Message*> order;
  for (auto& m : msgs) order.push_back(&m);
  (void)tasklet::QueueAndWait(order);  // a failed message is reported below with its archive
  // msgs[i] belongs to merged[i], as the first loop adds one message per record in the same order
  // or returns.
  for (size_t i = 0; i < merged.size(); ++i) {
    qv::Status e;
    // A host that could not be asked counts as a refusal, since an empty reply from it would not
    // prove that the archive is absent.
    if (msgs[i].Response != tasklet::MSG_ERR_NONE) {
      e = qv::Errorf("Could not look for an existing archive %s on %s: %s", GetSCPPath(merged[i]),
                     merged[i].Hostname, msgs[i].ResponseName());
    } else if (!msgGetBasenames(msgs[i]).empty()) {
      e = qv::Errorf("Archive %s already exists on %s and is not overwritten", GetSCPPath(merged[i]),
                     merged[i].Hostname);
    } else if (!local_dir.empty()) {
      std::string local = TrimSlashes(local_dir) + "/" + GetArchiveName(merged[i]) + ".tgz";
      struct stat st {};
      // lstat does not follow links, so even a dangling symbolic link under this name counts as an
      // existing file. Only ENOENT lets the run go on.
      if (::lstat(local.c_str(), &st) == 0) {
        e = qv::Errorf("Archive %s already exists and is not overwritten", local);
      } else if (errno != ENOENT) {
        e = qv::Errorf("stat %s: %s", local, std::string(std::strerror(errno)));
      }
    }
    if (!e.ok()) {
      Log()->Errorln("%s", e);
      return e;
    }
  }
  return qv::Status::OK();
}

// Sends one message per merged record, so each instance and tablespace gets its own archive. The
// file names in it are relative to FileLoc, which is given both as working directory and as
// Relpath.
qv::Status CollectFiles(const OidNode& root) {
  Log()->Infoln("Starting table collection...");
  std::vector<FileLocation> merged = Files(root);
  std::vector<tasklet::Message> msgs;
  msgs.reserve(merged.size());
  for (const auto& loc : merged) {
    tasklet::CollectList c;
    c.FileList = loc.Files;
    c.WorkingDir = loc.FileLoc;
    c.ArchiveName = GetArchiveName(loc);
    c.Relpath = loc.FileLoc;
    c.Compress = true;
    auto m = tasklet::MsgPack(tasklet::CollectFiles, tasklet::Call1{c}, loc.Hostname);
    if (!m.ok()) {
      Log()->Errorln("Could not pack COLLECT_FILES message to %s", loc.Hostname);
      return m.status();
    }
    msgs.push_back(std::move(*m));
  }
  std::vector<tasklet::Message*> order;
  for (auto& m : msgs) order.push_back(&m);
  qv::Status lost = tasklet::QueueAndWait(order);
  for (const auto& m : msgs) {
    if (m.Response != tasklet::MSG_ERR_NONE) {
      qv::Status e = qv::Errorf("Log collect failed on %s with error %s", m.Host, m.ResponseName());
      // If the wait failed as well, its status is wrapped with the host's message, so the caller
      // sees both.
      return lost.ok() ? e : qv::ErrWrap(lost, e.message());
    }
  }
  Log()->Infoln("Table collection complete\n");
  return qv::Status::OK();
}

// The first table lists merged records, one per archive. The second walks the tree's unmerged
// records, because only those still tell which relation a file belongs to.
void PrintCollectInfo(const OidNode& root, std::ostream& out) {
  TabWriter archives(out, true);
  for (const auto& loc : Files(root)) {
    archives.Line("\thost\tcontent\tdbid\ttablespace\tarchive name\t");
    archives.Line(qv::Sprintf("\t%s\t%d\t%d\t%s\t%s.tgz\t", loc.Hostname, loc.Content, loc.Dbid, loc.TablespaceName,
                              GetArchiveName(loc)));
    archives.Line("");
  }
  archives.Flush();
  TabWriter files(out, false);
  files.Line("\trelname\toid\tcontent\tpreferred role\tfilename\t");
  // A named struct, since a lambda cannot simply call itself. It prints a relation before its
  // children, the reverse of the order in allFiles.
  struct Walk {
    TabWriter& w;
    void operator()(const OidNode& n) const {
      for (const auto& loc : n.nodeFiles) {
        for (const auto& f : loc->Files) {
          // The unmerged record gives the same archive name as the merged one, as the name uses
          // only tablespace, role, dbid, content and timestamp.
          w.Line(qv::Sprintf("\t%s\t%d\t%d\t%s\t%s/%s\t", n.Relname, n.Oid, loc->Content, loc->Role,
                             GetArchiveName(*loc), f));
        }
      }
      for (const auto& c : n.Children) (*this)(*c);
    }
  };
  Walk{files}(root);
  files.Flush();
}

// Copies one archive at a time and stops at the first failure, leaving those already fetched in
// dir.
qv::Status retrieveTableFiles(const std::vector<FileLocation>& merged, const std::string& dir) {
  Log()->Debugf("Working directory to download files to: %s\n", dir);
  for (const auto& loc : merged) {
    std::string path = GetSCPPath(loc);
    Log()->Debugf("Starting SCP for %s from host %s\n", path, loc.Hostname);
    if (qv::Status s = utils::SafeGetViaSCP(loc.Hostname, path, dir, 0.1); !s.ok()) {
      Log()->Errorf("Problems retrieving file %s from host %s\n%v\n", path, loc.Hostname, s);
      return s;
    }
  }
  return qv::Status::OK();
}

}  // namespace tablecollector
