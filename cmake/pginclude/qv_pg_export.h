/*
 * qv_pg_export.h: the symbols a plug-in of the suite shows the server.
 *
 * The server opens every library it loads with global binding: a function
 * a library exports stands in for the same name in every library loaded
 * after it, and the server's own functions stand in for ours. A helper
 * named like one of another library's (a deparse or connection helper of
 * postgres_fdw, say) would be taken over by whichever library loaded first.
 * The plug-ins are therefore compiled with hidden visibility
 * (qv_add_pg_extension) and export only what the server looks up by name:
 * the module magic, _PG_init and _PG_fini, background-worker entry points,
 * and the SQL-callable functions with their info records. PostgreSQL 15
 * leaves PGDLLEXPORT empty on this platform, so the marking is ours; the
 * ctest "<plug-in>_exports" holds each library to that list.
 *
 * Include after postgres.h.
 */
#ifndef QV_PG_EXPORT_H
#define QV_PG_EXPORT_H

#include "fmgr.h"

#if defined(__GNUC__) || defined(__clang__)
#define QV_PG_EXPORT __attribute__((visibility("default")))
#else
#define QV_PG_EXPORT
#endif

/* PG_MODULE_MAGIC with its record function exported. */
#define QV_MODULE_MAGIC \
	extern QV_PG_EXPORT const Pg_magic_struct *PG_MAGIC_FUNCTION_NAME(void); \
	PG_MODULE_MAGIC

/*
 * PG_FUNCTION_INFO_V1 with both the function and its info record exported:
 * every SQL-callable function of a plug-in is declared with this.
 */
#define QV_FUNCTION_INFO_V1(funcname) \
	extern QV_PG_EXPORT Datum funcname(PG_FUNCTION_ARGS); \
	extern QV_PG_EXPORT const Pg_finfo_record *CppConcat(pg_finfo_, funcname)(void); \
	PG_FUNCTION_INFO_V1(funcname)

#endif							/* QV_PG_EXPORT_H */
