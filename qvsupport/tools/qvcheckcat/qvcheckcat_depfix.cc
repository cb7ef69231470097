// The depfix action: on the coordinator and every current primary, the
// pg_depend and pg_shdepend rows that point at a missing catalog (broken) or
// at an object their catalog does not hold (orphaned), written as a restore
// script (COPY) and a delete script per instance and catalog.
#include <unistd.h>

#include <mutex>

#include "qv/sprintf.h"
#include "qv/sql_quote.h"
#include "qvsupport/framework/dbutil/dbutil.h"
#include "qvsupport/tools/qvcheckcat/instance_check.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"

namespace qvcheckcat {

namespace {

// dep stands for pg_depend, shared for pg_shdepend.
enum CatalogKind { dep = 0, shared = 1 };

// The right join keeps every pg_depend row, so a class id without a pg_class entry shows up with a
// null relname. The first half tests the dependent side (classid), the second the referenced side
// (refclassid); UNION drops a row found by both.
const char* const kBrokenDepQuery =
    "(SELECT DISTINCT\n     d.*\n  FROM pg_catalog.pg_class c\n       JOIN pg_catalog.pg_namespace n on c.relnamespace = "
    "n.oid\n       RIGHT JOIN pg_catalog.pg_depend d on c.oid = d.classid\n  WHERE d.classid != 0 \n        AND "
    "(n.nspname IS NULL OR c.relname IS NULL))\n  UNION\n  (SELECT DISTINCT\n     d.*\n  FROM pg_catalog.pg_class c\n "
    "      JOIN pg_catalog.pg_namespace n on c.relnamespace = n.oid\n       RIGHT JOIN pg_catalog.pg_depend d on c.oid "
    "= d.refclassid\n  WHERE d.refclassid != 0 \n        AND (n.nspname IS NULL OR c.relname IS NULL))\n";

// pg_shdepend is shared by all databases of the cluster, so dbid narrows it to rows of the
// connected database and those with dbid 0.
const char* const kBrokenShdepQuery =
    "(SELECT DISTINCT\n     d.*\n  FROM pg_catalog.pg_class c\n       JOIN pg_catalog.pg_namespace n on c.relnamespace = "
    "n.oid\n       RIGHT JOIN pg_catalog.pg_shdepend d on c.oid = d.classid\n  WHERE d.classid != 0\n        AND "
    "(d.dbid = (select oid from pg_database pgd where pgd.datname = current_database()) OR d.dbid=0)\n        AND "
    "(n.nspname IS NULL OR c.relname IS NULL))\n  UNION\n  (SELECT DISTINCT\n     d.*\n  FROM pg_catalog.pg_class c\n "
    "      JOIN pg_catalog.pg_namespace n on c.relnamespace = n.oid\n       RIGHT JOIN pg_catalog.pg_shdepend d on "
    "c.oid = d.refclassid\n  WHERE d.refclassid != 0\n        AND (d.dbid = (select oid from pg_database pgd where "
    "pgd.datname = current_database()) or d.dbid=0)\n        AND (n.nspname IS NULL OR c.relname IS NULL))";

// Lists each catalog that pg_depend mentions on either side, once, as class id, schema and name.
// The inner joins leave out class ids missing from pg_class; those rows are the business of
// kBrokenDepQuery.
const char* const kCatalogListDepQuery =
    "(SELECT \n     DISTINCT d.classid, coalesce(n.nspname, ''), coalesce(c.relname, '')\n  FROM pg_catalog.pg_class c "
    "\n       JOIN pg_catalog.pg_namespace n on c.relnamespace = n.oid \n       JOIN pg_catalog.pg_depend d on c.oid "
    "= d.classid\n )\n UNION\n (SELECT \n     DISTINCT d.refclassid, coalesce(n.nspname, ''), coalesce(c.relname, "
    "'')\n  FROM pg_catalog.pg_class c \n    JOIN pg_catalog.pg_namespace n on c.relnamespace = n.oid \n    JOIN "
    "pg_catalog.pg_depend d on c.oid = d.refclassid\n )";

const char* const kCatalogListShdepQuery =
    "(SELECT \n     DISTINCT d.classid, coalesce(n.nspname, ''), coalesce(c.relname, '')\n  FROM pg_catalog.pg_class c "
    "\n       JOIN pg_catalog.pg_namespace n on c.relnamespace = n.oid \n       JOIN pg_catalog.pg_shdepend d on "
    "c.oid = d.classid\n  WHERE d.dbid = (select oid from pg_catalog.pg_database pgd where pgd.datname = "
    "current_database())\n)\n UNION\n (SELECT \n     DISTINCT d.refclassid, coalesce(n.nspname, ''), "
    "coalesce(c.relname, '')\n  FROM pg_catalog.pg_class c \n    JOIN pg_catalog.pg_namespace n on c.relnamespace = "
    "n.oid \n    JOIN pg_catalog.pg_shdepend d on c.oid = d.refclassid\n  WHERE d.dbid = (select oid from "
    "pg_catalog.pg_database pgd where pgd.datname = current_database())\n )";

// Filled with: class id, catalog (quoted schema.name), class id, catalog.
const char* const kOrphanDepBlock =
    "((SELECT DISTINCT * FROM pg_catalog.pg_depend d WHERE d.classid = %v AND objid NOT IN (SELECT oid FROM %v) AND "
    "deptype != 'p' )\n UNION \n(SELECT DISTINCT * FROM pg_catalog.pg_depend d WHERE d.refclassid = %v AND refobjid "
    "NOT IN (SELECT oid FROM %v) AND deptype != 'p'))\n";

// The first half checks objid, the second refobjid, against the oids of the same catalog. Pin rows
// (deptype 'p') are left out, as they name no dependent object.
const char* const kOrphanShdepBlock =
    "((SELECT DISTINCT * FROM pg_catalog.pg_shdepend d WHERE d.classid = %v AND objid NOT IN (SELECT oid FROM %v) AND "
    "deptype != 'p'\nAND d.dbid = (select oid from pg_database pgd where pgd.datname = current_database()))\n UNION "
    "\n(SELECT DISTINCT * FROM pg_catalog.pg_shdepend d WHERE d.refclassid = %v AND refobjid NOT IN (SELECT oid FROM "
    "%v) AND deptype != 'p'\nAND (d.dbid = (select oid from pg_database pgd where pgd.datname = current_database()) "
    "or d.dbid=0)))\n";

// Builds the orphan search as one query text without running it: one block per listed catalog,
// joined by UNION. The result is empty when the list is, and the caller must then leave it out.
qv::Result<std::string> _getOrphanedLineQuery(CatalogKind kind, const std::shared_ptr<dbutil::DB>& db) {
  const char* list = kind == dep ? kCatalogListDepQuery : kCatalogListShdepQuery;
  Opts().log->Debugln("Running Query: %s", std::string(list));
  QV_ASSIGN_OR_RETURN(dbutil::Rows rows, db->Query(list));
  QV_ASSIGN_OR_RETURN(auto table, dbutil::GetResultsArray(rows));
  rows.Close();
  std::string out;
  for (const dbutil::Row& r : table) {
    if (r.size() != 3) return qv::NewError("unexpected columns in the catalog list");
    // The catalog's names come from the database: spliced as identifiers.
    // Large objects are named by pg_largeobject's class id, but their ids
    // are the oids of pg_largeobject_metadata (pg_largeobject has none).
    std::string relname = r[1] == "pg_catalog" && r[2] == "pg_largeobject" ? "pg_largeobject_metadata" : r[2];
    std::string catalog = qv::GetQuotedSchemaTable(r[1], relname);
    if (!out.empty()) out += " UNION ";
    // A row {1259, pg_catalog, pg_class} yields a block that selects entries with class id 1259
    // whose object id is not among the oids of pg_class.
    out += qv::Sprintf(kind == dep ? kOrphanDepBlock : kOrphanShdepBlock, r[0], catalog, r[0], catalog);
  }
  return out;
}

// The restore and delete scripts of one instance and catalog.
class depOutputFiles {
 public:
  // The ending carries content and database, so "0_mydb.sh" leads to depfix_delete_0_mydb.sh, or
  // shdepfix_delete_0_mydb.sh for the shared catalog. Tasks running side by side thus write to
  // different files.
  depOutputFiles(bool isShared, std::string ending) : shared_(isShared), ending_(std::move(ending)) {}

  // Called on the first row found, not up front, so an instance without findings leaves no files
  // and the output directory can stay empty.
  qv::Status initialize(const qvdbarray::Instance& i) {
    const std::string prefix = shared_ ? "sh" : "";
    const std::string dir = Opts().outputDir + "/";
    std::string copyPath = dir + prefix + "depfix_copy_restore_" + ending_;
    std::string deletePath = dir + prefix + "depfix_delete_" + ending_;
    if (qv::Status s = copy_.Create(copyPath, false); !s.ok()) {
      Opts().log->Debugf("Create(%s): %v\n", copyPath, s);
      return qv::Errorf("Create(%s): %v\n", copyPath, s.message());
    }
    if (qv::Status s = delete_.Create(deletePath, false); !s.ok()) {
      Opts().log->Debugf("Create(%s): %v\n", deletePath, s);
      return qv::Errorf("Create(%s): %v\n", deletePath, s.message());
    }
    std::string head = RepairScriptHead(i.Hostname, i.Port, Opts().database) + "set allow_system_table_mods=dml;\n";
    // The rows that follow are COPY data up to the "\." line that cleanup writes.
    copy_.Write(head + qv::Sprintf("COPY pg_catalog.pg_%sdepend FROM stdin;\n", prefix));
    // Opens the one transaction that holds all the deletes; cleanup adds the COMMIT.
    delete_.Write(head + "BEGIN;\n");
    QV_RETURN_IF_ERROR(copy_.Flush());
    QV_RETURN_IF_ERROR(delete_.Flush());
    // Set only once both files exist with their heads written, so after a failed start cleanup
    // adds no ending.
    isInitialized_ = true;
    return qv::Status::OK();
  }

  qv::Status _writeFixFiles(const dbutil::Rows& rows, const qvdbarray::Instance& i) {
    auto log = Opts().log;
    QV_ASSIGN_OR_RETURN(dbutil::RowIter it, dbutil::NewRowIter(rows));
    const std::vector<std::string>& cols = it.Columns();
    // Starts one past the last column, meaning not found; then no value gets quoted below.
    size_t deptype = cols.size();
    for (size_t c = 0; c < cols.size(); ++c) {
      if (cols[c] == "deptype") deptype = c;
    }
    while (it.Next()) {
      if (!isInitialized_) {
        if (qv::Status s = initialize(i); !s.ok()) {
          log->Errorf("Error processing broken rows for content %v: %s\n", i.Content, s);
          return s;
        }
      }
      auto row = it.GetNextRow();
      if (!row.ok()) {
        log->Errorf("GetNextRow(): %v\n", row.status());
        continue;
      }
      log->Debugln("Write Files (%v): Row: %v", i.Content, *row);
      std::string data;
      // Tab is the default separator of COPY's text format.
      for (size_t c = 0; c < row->size(); ++c) data += (c ? "\t" : "") + (*row)[c];
      copy_.Write(data + "\n");
      // The restore line is flushed before the delete is written, so no DELETE enters its script
      // unless the matching backup row was written without error.
      QV_RETURN_IF_ERROR(copy_.Flush());
      std::string del = qv::Sprintf("DELETE FROM pg_catalog.pg_%sdepend WHERE ", std::string(shared_ ? "sh" : ""));
      for (size_t c = 0; c < row->size(); ++c) {
        // deptype holds a letter and needs quotes; the other columns are numbers.
        std::string v = c == deptype ? "'" + (*row)[c] + "'" : (*row)[c];
        // The condition names every column, since these catalogs have no unique key to pick a row
        // by: "classid=1259 AND objid=16384 AND ... AND deptype='n'".
        del += (c ? " AND " : "") + cols[c] + "=" + v;
      }
      delete_.Write(del + ";\n");
      QV_RETURN_IF_ERROR(delete_.Flush());
    }
    return qv::Status::OK();
  }

  // Runs after a failed _writeFixFiles as well, so that scripts already begun still get their
  // endings.
  qv::Status cleanup() {
    if (!isInitialized_) return qv::Status::OK();
    copy_.Write(std::string("\\.\n") + kRepairScriptTail);
    delete_.Write(std::string("COMMIT;\n") + kRepairScriptTail);
    // Both files are closed before either status is looked at; if both fail, the restore script's
    // error is returned.
    qv::Status a = copy_.Close(), b = delete_.Close();
    return a.ok() ? b : a;
  }

 private:
  bool isInitialized_ = false;
  bool shared_;
  std::string ending_;
  WorkFile copy_, delete_;
};

// One catalog of one instance; false when it could not be checked.
bool _dumpPGDependFiles(const std::shared_ptr<dbutil::DB>& db, CatalogKind kind, const qvdbarray::Instance& i) {
  auto log = Opts().log;
  std::string query = kind == dep ? kBrokenDepQuery : kBrokenShdepQuery;
  auto orphaned = _getOrphanedLineQuery(kind, db);
  if (!orphaned.ok()) {
    log->Errorln("Could not build orphan line query for content %v: %s", i.Content, orphaned.status());
    return false;
  }
  // An empty orphan part must be skipped, because a trailing UNION would be a syntax error. Both
  // parts select whole rows of the same catalog, so their columns match, and a row that is both
  // broken and orphaned appears once.
  if (!orphaned->empty()) query += "\nUNION\n" + *orphaned;
  log->Debugln("Executing(%d):\n%s", i.Content, query);
  auto rows = db->Query(query);
  if (!rows.ok()) {
    log->Errorln("Could not collect broken rows for content %v: %s\nQuery: %s", i.Content, rows.status(), query);
    return false;
  }
  depOutputFiles files(kind == shared, qv::Sprintf("%v_%s.sh", i.Content, Opts().database));
  qv::Status s = files._writeFixFiles(*rows, i);
  qv::Status c = files.cleanup();
  rows->Close();
  if (s.ok() && !c.ok()) log->Errorf("Error processing broken rows for content %v: %s\n", i.Content, c);
  return s.ok() && c.ok();
}

// Runs on a thread of its own for each instance, with its own connection. The two catalogs are
// checked one after the other on that connection.
bool connectAndRunQuery(const qvdbarray::Instance& i) {
  auto log = Opts().log;
  auto db = dbutil::ConnectToSegmentDB(Opts().database, i.Hostname, std::to_string(i.Port));
  if (!db.ok()) {
    log->Errorf("Failed to connect (%d): %v\n", i.Content, db.status());
    return false;
  }
  log->Debugln("Connected to database(%d): %v", i.Content, dbutil::FormatOptions((*db)->options()));
  // Both results are computed before they are combined, so a failure on pg_depend does not keep
  // pg_shdepend from being checked.
  bool a = _dumpPGDependFiles(*db, dep, i);
  bool b = _dumpPGDependFiles(*db, shared, i);
  (*db)->Close();
  return a && b;
}

}  // namespace

qv::Status qvcheckcatDepFix() {
  auto log = Opts().log;
  QV_ASSIGN_OR_RETURN(auto instances, CoordinatorAndPrimaries());
  // Made before the tasks start, because initialize creates files but not their directory.
  if (qv::Status s = MkdirAll(Opts().outputDir); !s.ok()) {
    return qv::Errorf("Could not create output directory (%v): %v\n", Opts().outputDir, s.message());
  }
  std::vector<qvdbarray::Instance> failed = RunOnInstances(instances, connectAndRunQuery);
  LogNotChecked(failed);
  // An output directory left empty is no output.
  if (::rmdir(Opts().outputDir.c_str()) == 0) {
    // rmdir succeeds only on an empty directory, so getting here means no script was written. With
    // 5 instances and 1 failure the message says 4 of 5, which leaves open what the failed one
    // holds.
    log->Infof("No broken pg_depend or pg_shdepend rows found on the %d of %d instances that could be checked\n",
               static_cast<int>(instances.size() - failed.size()), static_cast<int>(instances.size()));
  } else {
    log->Infof("Output written in directory %v/\n", Opts().outputDir);
  }
  // One unchecked instance makes the whole run fail, yet the scripts written for the others stay
  // in place.
  QV_RETURN_IF_ERROR(NotCheckedError(failed, instances.size()));
  log->Infoln("Done.");
  return qv::Status::OK();
}

}  // namespace qvcheckcat
