/*
 * qvhost_probe: a plug-in built the way the suite's plug-ins are, against the
 * PostgreSQL server headers plus the qvhost headers, so that tests see the
 * interfaces from a plug-in's side.
 */
#include "postgres.h"

#include "libpq-fe.h"

#include "fmgr.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

#include "qvhost/qvhost.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

/*
 * Storage hooks: the probe chains its own hook behind each one qvhost offers
 * and records the calls it sees, one "<kind> <spc>/<db>/<rel> <backend>" line
 * each, until qvhost_probe_storage_calls() reads and clears them.
 */
static file_create_hook_type prev_create = NULL;
static file_extend_hook_type prev_extend = NULL;
static file_truncate_hook_type prev_truncate = NULL;
static file_unlink_hook_type prev_unlink = NULL;
static StringInfo storage_calls = NULL;

static void
record_call(const char *kind, RelFileNodeBackend node)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	if (storage_calls == NULL)
		storage_calls = makeStringInfo();
	appendStringInfo(storage_calls, "%s %u/%u/%u %d\n", kind, node.node.spcNode,
					 node.node.dbNode, node.node.relNode, node.backend);
	MemoryContextSwitchTo(old);
}

static void
probe_create(RelFileNodeBackend node)
{
	if (prev_create)
		prev_create(node);
	record_call("create", node);
}

static void
probe_extend(RelFileNodeBackend node)
{
	if (prev_extend)
		prev_extend(node);
	record_call("extend", node);
}

static void
probe_truncate(RelFileNodeBackend node)
{
	if (prev_truncate)
		prev_truncate(node);
	record_call("truncate", node);
}

static void
probe_unlink(RelFileNodeBackend node)
{
	if (prev_unlink)
		prev_unlink(node);
	record_call("unlink", node);
}

void
_PG_init(void)
{
	prev_create = file_create_hook;
	file_create_hook = probe_create;
	prev_extend = file_extend_hook;
	file_extend_hook = probe_extend;
	prev_truncate = file_truncate_hook;
	file_truncate_hook = probe_truncate;
	prev_unlink = file_unlink_hook;
	file_unlink_hook = probe_unlink;
}

PG_FUNCTION_INFO_V1(qvhost_probe_storage_calls);

/* The storage hook calls recorded so far in this backend; clears them. */
Datum
qvhost_probe_storage_calls(PG_FUNCTION_ARGS)
{
	text	   *out = cstring_to_text(storage_calls ? storage_calls->data : "");

	if (storage_calls)
		resetStringInfo(storage_calls);
	PG_RETURN_TEXT_P(out);
}

PG_FUNCTION_INFO_V1(qvhost_probe_identity);

/* "role=R segindex=S dbid=D segments=N mirror=M" of the evaluating process. */
Datum
qvhost_probe_identity(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("role=%d segindex=%d dbid=%d segments=%d mirror=%d",
											  Qv_role, QvIdentity.segindex, QvIdentity.dbid,
											  QvSegmentCount(), QvIsMirror() ? 1 : 0)));
}

PG_FUNCTION_INFO_V1(qvhost_probe_dispatch);

/* The first value of each segment's result, comma-separated. */
Datum
qvhost_probe_dispatch(PG_FUNCTION_ARGS)
{
	QvPgResults results;
	StringInfoData buf;

	CdbDispatchCommand(text_to_cstring(PG_GETARG_TEXT_PP(0)), DF_CANCEL_ON_ERROR, &results);
	initStringInfo(&buf);
	for (int i = 0; i < results.numResults; i++)
	{
		PGresult   *res = (PGresult *) results.pg_results[i];

		appendStringInfo(&buf, "%s%s", i > 0 ? "," : "",
						 PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "");
	}
	QvClearPgResults(&results);
	PG_RETURN_TEXT_P(cstring_to_text(buf.data));
}
