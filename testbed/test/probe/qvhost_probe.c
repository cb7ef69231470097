/*
 * qvhost_probe: a plug-in built the way the suite's plug-ins are, against the
 * PostgreSQL server headers plus the qvhost headers, so that tests see the
 * interfaces from a plug-in's side.
 */
#include "postgres.h"

#include "libpq-fe.h"

#include "fmgr.h"
#include "lib/stringinfo.h"
#include "utils/builtins.h"

#include "qvhost/qvhost.h"

PG_MODULE_MAGIC;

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
