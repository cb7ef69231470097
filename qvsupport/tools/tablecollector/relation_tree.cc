// The relation tree of a collection: classification of a relation by
// catalog queries, the climb from any relation of a table to the table, and
// the tree of the table with its toast table, visimap and indexes. Every
// query runs over the run's one connection to the coordinator.
#include <cstdio>
#include <sstream>

#include "qv/sprintf.h"
#include "qvsupport/framework/dbutil/row_iter.h"
#include "qvsupport/tools/tablecollector/state.h"
#include "qvsupport/tools/tablecollector/tablecollector.h"
#include "qvsupport/utils/strconv.h"

namespace tablecollector {

namespace {

// The failure text is a format and must hold one %s for the status. It is logged only when the
// query itself fails; an error while reading the rows goes back to the caller unlogged.
qv::Result<std::vector<dbutil::Row>> Run(dbutil::DB& db, const std::string& stmt,
                                         const std::vector<std::string>& params, const char* failure) {
  auto rows = db.Query(stmt, params);
  if (!rows.ok()) {
    Log()->Errorln(failure, rows.status());
    return rows.status();
  }
  auto table = dbutil::GetResultsArray(*rows);
  // All rows are in memory by now, so closing here lets callers start further queries on the same
  // connection while they use the table.
  rows->Close();
  return table;
}

// Insists on exactly one row: a lookup that finds nothing fails with "returned 0 oids", and one
// that finds two fails as well, so no caller gets an arbitrary first match.
qv::Result<uint32_t> queryOneOid(dbutil::DB& db, const std::string& stmt,
                                 const std::vector<std::string>& params = {}) {
  QV_ASSIGN_OR_RETURN(auto table, Run(db, stmt, params, "Could not retrieve oid from datbase: %s"));
  if (table.size() != 1) {
    qv::Status e = qv::Errorf("Expected exactly one oid, returned %d oids", static_cast<int>(table.size()));
    Log()->Warnln("%s", e);
    return e;
  }
  auto oid = ParseOid(table[0].empty() ? std::string() : table[0][0]);
  if (!oid.ok()) {
    Log()->Errorln("Could not convert result to uint");
    return oid.status();
  }
  Log()->Debugln("Got oid from database: %v", *oid);
  return *oid;
}

qv::Result<bool> queryOneBool(dbutil::DB& db, const std::string& stmt) {
  QV_ASSIGN_OR_RETURN(auto table, Run(db, stmt, {}, "Could not retrieve oid from datbase: %s"));
  if (table.size() != 1) {
    qv::Status e = qv::Errorf("Expected exactly one result, returned %d results", static_cast<int>(table.size()));
    Log()->Errorln("%s", e);
    return e;
  }
  auto b = utils::ParseBool(table[0].empty() ? std::string() : table[0][0]);
  if (!b.ok()) {
    Log()->Errorln("Could not convert result to bool");
    return b.status();
  }
  return *b;
}

// One lookup of the catalog: its DEBUG line, then its statement.
struct Lookup {
  // Both strings are formats that take the oid: debug and stmt each hold a single %d. A literal
  // percent sign in a statement would have to be doubled.
  const char* debug;
  const char* stmt;
};

// Fails unless the statement yields one row, so it suits only lookups with a single answer. Index
// lists go through getTableIndexes instead.
qv::Result<uint32_t> LookupOid(dbutil::DB& db, const Lookup& l, uint32_t oid) {
  Log()->Debugln(l.debug, oid);
  return queryOneOid(db, qv::Sprintf(l.stmt, oid));
}
qv::Result<bool> LookupBool(dbutil::DB& db, const Lookup& l, uint32_t oid) {
  Log()->Debugln(l.debug, oid);
  return queryOneBool(db, qv::Sprintf(l.stmt, oid));
}

// Asked before getToastTable, which returns a row holding 0 for a relation without a toast table,
// and 0 would then be taken for an oid.
const Lookup oidHasToast{"Checking if oid has toast table: %d",
                         "SELECT CASE reltoastrelid WHEN 0 THEN false ELSE true END AS hastoast FROM pg_class WHERE "
                         "oid = %d"};
// LIMIT 1 keeps the inner select to a single value however many indexes exist. Without an index it
// yields null, which the CASE turns into false.
const Lookup oidHasIndex{"Checking if oid has index: %d",
                         "SELECT CASE WHEN (SELECT true FROM pg_index WHERE indrelid = %d LIMIT 1) THEN true ELSE false "
                         "END AS hasindex"};
const Lookup getToastTable{"Getting toast table of oid: %d", "SELECT reltoastrelid FROM pg_class where oid = %d"};
// Takes the oid of the toast table, not of the main table, and has to find exactly one index on
// it.
const Lookup getToastTableIndex{"Getting toast table index of oid: %d",
                                "SELECT indexrelid FROM pg_index where indrelid = %d"};
const Lookup getToastTableIndexParent{"Getting parent of toast table index oid: %d",
                                      "SELECT indrelid FROM pg_index where indexrelid = %d"};
const Lookup getToastTableParent{"Getting parent of toast table oid: %d",
                                 "SELECT oid FROM pg_class WHERE reltoastrelid = %d"};
const Lookup getVisimap{"Getting visimap of oid: %d", "SELECT visimaprelid FROM pg_appendonly where relid = %d"};
// The oid here is that of the visimap itself, since getChildren asks once it has reached the
// visimap's node.
const Lookup getVisimapIndex{"Getting visimap index of oid: %d",
                             "SELECT pg_index.indexrelid FROM pg_appendonly INNER JOIN pg_index ON "
                             "pg_appendonly.visimaprelid = pg_index.indrelid where visimaprelid = %d"};
// Gives the visimap, not the table: getParent needs one more step, through getVisimapParent, to
// reach the table.
const Lookup getVisimapIndexParent{"Getting parent of visimap index oid: %d",
                                   "SELECT visimaprelid FROM pg_appendonly INNER JOIN pg_index ON "
                                   "pg_appendonly.visimaprelid = pg_index.indrelid WHERE pg_index.indexrelid = %d"};
const Lookup getVisimapParent{"Getting parent of visimap oid: %d",
                              "SELECT relid FROM pg_appendonly WHERE visimaprelid = %d"};
const Lookup getIndexParent{"Getting parent of index oid: %d", "SELECT indrelid FROM pg_index WHERE indexrelid = %d"};
// May return many rows or none, so its statement is run directly and not through LookupOid.
const Lookup getTableIndexOids{"Getting list of index for oid: %d",
                               "SELECT indexrelid FROM pg_index WHERE indrelid = %d"};

// The toast tests are name tests ("_" matches any one character).
const char* const kObjectTypeQuery =
    "SELECT oid, relname, "
    "CASE WHEN (relname like '%%_toast_%%' and relhasindex = true) THEN true ELSE false END AS istoasttable, "
    "CASE WHEN (SELECT true FROM pg_class WHERE relname like '%%_toast_%%' and relhasindex = false and oid = "
    "foo.oid) then true else false end as istoastindex, "
    "CASE WHEN (SELECT true FROM pg_index WHERE indexrelid=foo.oid) then true else false end as isindex, "
    "CASE WHEN (SELECT true FROM pg_appendonly WHERE visimaprelid=foo.oid) then true else false end as isvisimap, "
    "CASE WHEN (SELECT true FROM pg_appendonly INNER JOIN pg_index on pg_appendonly.visimaprelid = "
    "pg_index.indrelid WHERE pg_index.indexrelid=foo.oid) then true else false end as isvisimapindex, "
    "CASE foo.relam WHEN 2 THEN true ELSE false END as isheap, "
    "CASE foo.relam WHEN 3434 THEN true ELSE false END as isappendonly "
    "FROM pg_class foo WHERE oid = %d;";

// Returns the finished subtrees and leaves it to the caller to attach them, although each child
// already has node as its Parent. If one index fails, those built before it are discarded.
qv::Result<std::vector<std::unique_ptr<OidNode>>> getTableIndexes(dbutil::DB& db, uint32_t table, OidNode* node,
                                                                  const HostMap& hosts) {
  Log()->Debugln(getTableIndexOids.debug, table);
  QV_ASSIGN_OR_RETURN(auto rows, Run(db, qv::Sprintf(getTableIndexOids.stmt, table), {},
                                     "Could not retrieve oid from datbase: %s"));
  // The oids are collected and checked first, so a bad value is found before any child is built
  // with its own queries.
  std::vector<uint32_t> oids;
  for (const auto& r : rows) {
    auto oid = ParseOid(r.empty() ? std::string() : r[0]);
    if (!oid.ok()) {
      Log()->Errorln("Could not convert result to uint");
      return oid.status();
    }
    Log()->Debugln("Got oid from database: %v", *oid);
    oids.push_back(*oid);
  }
  std::vector<std::unique_ptr<OidNode>> out;
  for (uint32_t i : oids) {
    std::unique_ptr<OidNode> child;
    if (qv::Status s = getChildren(db, i, node, hosts, &child); !s.ok()) {
      Log()->Errorln("getTableIndexes: Failed to get indexes of oid: %d", table);
      return s;
    }
    out.push_back(std::move(child));
  }
  return out;
}

// Builds the one child found by `find` under `node`.
qv::Status AddChild(dbutil::DB& db, OidNode* node, const HostMap& hosts, const Lookup& find, const char* failure) {
  // Searches from node->Oid, so the lookup must be one that leads from the node down to its child.
  auto oid = LookupOid(db, find, node->Oid);
  if (!oid.ok()) {
    Log()->Errorln("%s", std::string(failure));
    return oid.status();
  }
  std::unique_ptr<OidNode> child;
  qv::Status s = getChildren(db, *oid, node, hosts, &child);
  // The child is attached even when s is a failure, because getChildren hands out its node before
  // its first query. The tree then keeps the part that was built.
  if (child) node->Children.push_back(std::move(child));
  return s;
}

// Indents by two spaces per level, so a toast index at level 2 is printed as four spaces, the
// arrow and its name.
void TreeLines(const OidNode& node, int level, const std::shared_ptr<mlogger::Mlogger>& log) {
  log->Infoln("%s->%s", std::string(static_cast<size_t>(level) * 2, ' '), node.Relname);
  for (const auto& c : node.Children) TreeLines(*c, level + 1, log);
}

}  // namespace

// Fails when the schema has no such relation. More than one row cannot come back, as a relation
// name is unique within its schema and the join on the current database adds a single row. The
// bound values go table first, the reverse of the argument order.
qv::Result<uint32_t> getOIDByName(dbutil::DB& db, const std::string& schema, const std::string& table) {
  // The names travel as bound values and are compared as typed.
  return queryOneOid(db,
                     "SELECT c.oid FROM pg_catalog.pg_class c "
                     "JOIN pg_catalog.pg_namespace n ON c.relnamespace = n.oid "
                     "JOIN pg_catalog.pg_database d ON d.datname = current_database() "
                     "WHERE c.relname = $1 AND n.nspname = $2",
                     {table, schema});
}

qv::Result<ObjectType> oidGetObjectType(dbutil::DB& db, uint32_t oid) {
  // The query passes through Sprintf, so its doubled percent signs reach the server as single
  // ones: the pattern sent is %_toast_%.
  QV_ASSIGN_OR_RETURN(auto table, Run(db, qv::Sprintf(kObjectTypeQuery, oid), {},
                                      "Could not retrieve ObjectType from database: %s"));
  // No row means that the oid is not in pg_class, for example because the relation was dropped in
  // the meantime.
  if (table.size() != 1) {
    qv::Status e = qv::Errorf("Expected exactly one row, returned %d oids", static_cast<int>(table.size()));
    Log()->Errorln("%s", e);
    return e;
  }
  const dbutil::Row& r = table[0];
  ObjectType t;
  auto o = ParseOid(r.size() > 0 ? r[0] : std::string());
  if (!o.ok()) {
    Log()->Errorln("Could not oid result to uint");
    return o.status();
  }
  t.Oid = *o;
  t.Relname = r.size() > 1 ? r[1] : std::string();
  struct Flag {
    bool* field;
    const char* name;
  };
  // The order must match the query's columns: entry i is read from column i + 2, after oid and
  // relname, so istoasttable is column 2 and isappendonly column 8. A new flag needs its place in
  // both. Several can be true at once: an index on a toast table is both istoastindex and isindex.
  const Flag flags[] = {{&t.IsToastTable, "istoasttable"},     {&t.IsToastIndex, "istoastindex"},
                        {&t.IsIndex, "isindex"},               {&t.IsVisimap, "isvisimap"},
                        {&t.IsVisimapIndex, "isvisimapindex"}, {&t.IsHeap, "isheap"},
                        {&t.IsAO, "isappendonly"}};
  for (size_t i = 0; i < std::size(flags); ++i) {
    auto b = utils::ParseBool(r.size() > i + 2 ? r[i + 2] : std::string());
    if (!b.ok()) {
      Log()->Errorln("Could not convert %s result to bool", std::string(flags[i].name));
      return b.status();
    }
    *flags[i].field = *b;
  }
  Log()->Debugln("Oid type results: %v",
                 qv::Sprintf("{Oid:%d Relname:%s IsToastTable:%t IsToastIndex:%t IsIndex:%t IsVisimap:%t "
                             "IsVisimapIndex:%t IsHeap:%t IsAO:%t}",
                             t.Oid, t.Relname, t.IsToastTable, t.IsToastIndex, t.IsIndex, t.IsVisimap,
                             t.IsVisimapIndex, t.IsHeap, t.IsAO));
  return t;
}

// Classifies the relation anew with a query of its own, even if the caller already holds its
// ObjectType.
qv::Result<bool> oidIsChild(dbutil::DB& db, uint32_t oid) {
  auto t = oidGetObjectType(db, oid);
  if (!t.ok()) {
    Log()->Errorln("oidIsToastIndex failed");
    return t.status();
  }
  return t->IsChild();
}

// Climbs one relation per turn and classifies again after each step. From a toast index it goes to
// the toast table, then to the main table, whose oid is returned. A table given directly comes
// back unchanged.
qv::Result<uint32_t> getParent(dbutil::DB& db, uint32_t oid) {
  struct Rule {
    bool ObjectType::*kind;
    const Lookup* parent;
    const char* failure;
  };
  // The first matching rule wins. Toast and visimap indexes also have IsIndex set, so their rules
  // stand before the general one to get their own lookup and failure text.
  static const Rule rules[] = {
      {&ObjectType::IsToastIndex, &getToastTableIndexParent, "Could not get ToastTableIndex parent"},
      {&ObjectType::IsToastTable, &getToastTableParent, "Could not get ToastTable parent"},
      {&ObjectType::IsVisimapIndex, &getVisimapIndexParent, "Could not get VisimapIndex parent"},
      {&ObjectType::IsVisimap, &getVisimapParent, "Could not get Visimap parent"},
      {&ObjectType::IsIndex, &getIndexParent, "Could not get Index parent"},
  };
  for (;;) {
    auto t = oidGetObjectType(db, oid);
    if (!t.ok()) {
      Log()->Errorln("oidIsToastIndex failed");
      return t.status();
    }
    const Rule* rule = nullptr;
    for (const Rule& r : rules) {
      if ((*t).*r.kind) {
        rule = &r;
        break;
      }
    }
    // The rules go before the heap and append-only test, because those two flags look only at
    // relam and can also be set for a toast table or visimap, which still has a parent.
    if (rule) {
      auto p = LookupOid(db, *rule->parent, oid);
      if (!p.ok()) {
        Log()->Errorln("%s", std::string(rule->failure));
        return p.status();
      }
      oid = *p;
      continue;
    }
    if (t->IsHeap || t->IsAO) {
      QV_ASSIGN_OR_RETURN(bool child, oidIsChild(db, oid));
      if (!child) return oid;
      continue;
    }
    // Reached when no rule fits and relam is neither 2 nor 3434, as for a view, whose relam is 0.
    return qv::NewError("Could not find a valid parent type");
  }
}

// Builds the node for oid and, by calling itself through AddChild and getTableIndexes, all that
// hangs below it. *out is set before anything can fail, so after an error it holds a partly filled
// node.
qv::Status getChildren(dbutil::DB& db, uint32_t oid, OidNode* parent, const HostMap& hosts,
                       std::unique_ptr<OidNode>* out) {
  *out = std::make_unique<OidNode>();
  // The node stays at this address when its unique_ptr is moved into Children, so the Parent
  // pointers of its children and the tableinfo of its files remain valid.
  OidNode* node = out->get();
  node->Oid = oid;
  auto t = oidGetObjectType(db, oid);
  if (!t.ok()) {
    Log()->Errorln("getChildren: Could not get object type");
    return t.status();
  }
  node->Relname = t->Relname;
  node->Type = *t;
  node->Collect = true;
  // Relies on node->Oid set above, and stores records that point back to this node.
  QV_ASSIGN_OR_RETURN(node->nodeFiles, getOidFileLocations(*node, db, hosts));
  node->Parent = parent;

  auto child = oidIsChild(db, oid);
  if (!child.ok()) Log()->Errorln("getChildren: Failed to check if oid is a child");
  if (child.ok() && *child) {
    // The descent ends quickly for dependent relations: a toast table or visimap gets only its own
    // index as a child, and an index gets none.
    if (t->IsToastTable) {
      return AddChild(db, node, hosts, getToastTableIndex, "getChildren: Could not get toast table index");
    }
    if (t->IsVisimap) return AddChild(db, node, hosts, getVisimapIndex, "getChildren: Could not get visimap table index");
    return qv::Status::OK();
  }
  // Children are added as visimap, toast table, then indexes, and both the printed tree and the
  // manifest follow that order. An append-only table must have exactly one visimap row, or the
  // build fails.
  if (t->IsAO) QV_RETURN_IF_ERROR(AddChild(db, node, hosts, getVisimap, "getChildren: Could not get visimap table"));
  auto toast = LookupBool(db, oidHasToast, oid);
  if (!toast.ok()) {
    Log()->Errorln("getChildren: Toast check failed");
    return toast.status();
  }
  // Runs only if reltoastrelid is not 0, so getChildren is not called with oid 0.
  if (*toast) QV_RETURN_IF_ERROR(AddChild(db, node, hosts, getToastTable, "getChildren: Could not get toast table"));
  auto index = LookupBool(db, oidHasIndex, oid);
  if (!index.ok()) {
    Log()->Errorln("getChildren: Indexcheck failed");
    return index.status();
  }
  // Toast tables and visimaps returned earlier with their index attached, so this adds indexes
  // only to relations not handled as children.
  if (*index) {
    auto kids = getTableIndexes(db, oid, node, hosts);
    if (!kids.ok()) {
      Log()->Errorln("getChildren: Failed to get indexes");
      return kids.status();
    }
    for (auto& k : *kids) node->Children.push_back(std::move(k));
  }
  return qv::Status::OK();
}

// Only level 0 prints the headings and the manifest. With any other level just the indented names
// are logged.
void PrintTree(const OidNode& node, int level) {
  auto log = Log();
  const std::string rule(78, '=');
  if (level == 0) {
    log->Infoln("Tables");
    log->Infoln("%s", rule);
  }
  TreeLines(node, level, log);
  if (level != 0) return;
  log->Infoln("%s", rule);
  log->Infoln("");
  log->Infoln("Manifest");
  log->Infoln("%s", rule);
  // The manifest is gathered in memory and then written to stdout directly, not through the
  // logger.
  std::ostringstream manifest;
  PrintCollectInfo(node, manifest);
  std::fflush(stdout);
  // fputs takes the text as it is, so a percent sign in a relation or file name is not read as a
  // format. The flush after it pushes the manifest out before the closing rule is logged.
  std::fputs(manifest.str().c_str(), stdout);
  std::fflush(stdout);
  log->Infoln("%s", rule);
}

}  // namespace tablecollector
