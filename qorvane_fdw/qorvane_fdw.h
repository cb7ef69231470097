/*
 * qorvane_fdw.h: shared declarations of the foreign-data wrapper.
 */
#ifndef QORVANE_FDW_H
#define QORVANE_FDW_H

#include "postgres.h"

#include "foreign/foreign.h"
#include "lib/stringinfo.h"
#include "libpq-fe.h"
#include "nodes/execnodes.h"
#include "nodes/pathnodes.h"
#include "utils/relcache.h"

/* Per-relation planning record, in the relation's fdw_private. */
typedef struct PgFdwPlanInfo
{
	bool		can_push_down;
	List	   *remote_conds;
	List	   *local_conds;
	List	   *remote_exprs;
	Bitmapset  *attrs_needed;
	bool		query_pathkeys_ok;
	Selectivity local_conds_sel;
	QualCost	local_conds_cost;
	Selectivity joinclause_sel;
	double		retrieved_rows;
	Cost		cached_startup_cost;
	Cost		cached_total_cost;
	double		rows;
	int			width;
	Cost		startup_cost;
	Cost		total_cost;
	bool		use_remote_estimate;
	Cost		fdw_startup_cost;
	Cost		fdw_tuple_cost;
	List	   *extension_ids;
	int			fetch_size;
	ForeignTable *table;
	ForeignServer *server;
	UserMapping *user_mapping;
	char	   *relations_text;
	int			relation_index;
	int			num_segments;	/* cost divisor N */

	/* join and upper relations */
	RelOptInfo *outerrel;
	RelOptInfo *innerrel;
	JoinType	jointype;
	List	   *joinclauses;
	UpperRelationKind stage;
	List	   *grouped_targets;
	bool		outer_as_subquery;
	bool		inner_as_subquery;
	Relids		lower_subquery_rels;
} PgFdwPlanInfo;

/* Extra data of a path that also does the final sort or the LIMIT. */
typedef struct PgFdwPathExtra
{
	PathTarget *final_target;
	bool		has_final_sort;
	bool		has_limit;
	double		limit_tuples;
	int64		limit_count;
	int64		limit_offset;
} PgFdwPathExtra;

/* option.c */
extern int	ExtractConnectionOptions(List *defelems, const char **keywords, const char **values);
extern List *ExtractExtensionList(const char *extensionsString, bool warnOnMissing);

/* connection.c */
extern PGconn *QvGetConnection(ForeignServer *server, UserMapping *user, bool will_prep_stmt);
extern PGconn *GetCustomConnection(ForeignServer *server, UserMapping *user, bool will_prep_stmt,
								   bool retrieve, List *overrides, int32 session_id);
extern void ReleaseConnection(PGconn *conn);
extern unsigned int GetCursorNumber(PGconn *conn);
extern unsigned int GetPrepStmtNumber(PGconn *conn);
extern PGresult *pgfdw_exec_query(PGconn *conn, const char *query);
extern PGresult *pgfdw_get_result(PGconn *conn, const char *query);
extern void pgfdw_report_error(int elevel, PGresult *res, PGconn *conn, bool clear, const char *sql);
extern bool qvfdw_remote_is_cluster(PGconn *conn);
extern bool qvfdw_version_names_cluster(PGconn *conn);

/* deparse.c */
extern void classifyConditions(PlannerInfo *root, RelOptInfo *baserel, List *input_conds,
							   List **remote_conds, List **local_conds);
extern bool is_foreign_expr(PlannerInfo *root, RelOptInfo *baserel, Expr *expr);
extern bool is_foreign_param(PlannerInfo *root, RelOptInfo *baserel, Expr *expr);
extern EquivalenceMember *find_em_for_rel_target(PlannerInfo *root, EquivalenceClass *ec,
												 RelOptInfo *rel);
extern bool is_shippable(Oid objectId, Oid classId, PgFdwPlanInfo *fpinfo);
extern bool is_builtin(Oid objectId);
extern EquivalenceMember *find_em_for_rel(PlannerInfo *root, EquivalenceClass *ec, RelOptInfo *rel);
extern bool is_foreign_pathkey(PlannerInfo *root, RelOptInfo *baserel, PathKey *pathkey);
extern void deparseSelectStmtForRel(StringInfo buf, PlannerInfo *root, RelOptInfo *rel,
									List *tlist, List *remote_conds, List *pathkeys,
									bool has_final_sort, bool has_limit, bool is_subquery,
									List **retrieved_attrs, List **params_list);
extern List *build_tlist_to_deparse(RelOptInfo *foreignrel);
extern const char *get_jointype_name(JoinType jointype);
extern void deparseDirectUpdateSql(StringInfo buf, PlannerInfo *root, Index rtindex, Relation rel,
								   RelOptInfo *foreignrel, List *targetlist, List *targetAttrs,
								   List *remote_conds, List **params_list, List *returningList,
								   List **retrieved_attrs);
extern void deparseDirectDeleteSql(StringInfo buf, PlannerInfo *root, Index rtindex, Relation rel,
								   RelOptInfo *foreignrel, List *remote_conds, List **params_list,
								   List *returningList, List **retrieved_attrs);
extern void deparseInsertSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
							 List *targetAttrs, bool doNothing, List *withCheckOptionList,
							 List *returningList, List **retrieved_attrs);
extern void deparseUpdateSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
							 List *targetAttrs, List *withCheckOptionList, List *returningList,
							 List **retrieved_attrs);
extern void deparseDeleteSql(StringInfo buf, RangeTblEntry *rte, Index rtindex, Relation rel,
							 List *returningList, List **retrieved_attrs);
extern void deparseStringLiteral(StringInfo buf, const char *val);
extern void deparseAnalyzeSizeSql(StringInfo buf, Relation rel);
extern void deparseAnalyzeSql(StringInfo buf, Relation rel, List **retrieved_attrs);
extern bool hasLockingClause(PlannerInfo *root, RelOptInfo *rel);
extern int	set_transmission_modes(void);
extern void reset_transmission_modes(int nestlevel);

#endif							/* QORVANE_FDW_H */
