/*
 * The look-ups of append-optimized tables (qvhost/appendonly.h).
 */
#include "postgres.h"

#include "catalog/namespace.h"
#include "catalog/pg_namespace.h"
#include "miscadmin.h"
#include "utils/lsyscache.h"

#include "qvhost/appendonly.h"

/* Looks the name up in pg_catalog alone, so the search path has no say, and raises an error rather
   than hand InvalidOid to the callers. */
static Oid
catalog_relation(const char *name)
{
	Oid			relid = get_relname_relid(name, PG_CATALOG_NAMESPACE);

	if (!OidIsValid(relid))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("catalog relation \"%s\" is missing", name)));
	return relid;
}

Oid
QvAppendOnlyCatalogId(void)
{
	return catalog_relation("qv_appendonly");
}

Oid
QvAppendOnlyRelidIndexId(void)
{
	return catalog_relation("qv_appendonly_relid_index");
}

void
QvForEachExtentFile(QvExtentCallback callback, void *ctx)
{
	/* The callback ends the walk by returning false; the bound below INT_MAX keeps segno++ from
	   overflowing. */
	for (int segno = 1; segno < INT_MAX; segno++)
	{
		CHECK_FOR_INTERRUPTS();
		if (!callback(segno, ctx))
			break;
	}
}
