/*
 * qvhost: the server-side layer that makes a set of PostgreSQL 15 servers act
 * as one cluster of coordinator and segments.
 *
 * Loaded through shared_preload_libraries on every instance. It defines the
 * cluster settings (undotted names as the cluster's clients use them, and
 * qvhost.* for identity and topology), refuses connections that an instance
 * of its kind does not take, and offers the version text of the cluster.
 */
#include "postgres.h"

#include <ctype.h>

#include "fmgr.h"
#include "libpq/auth.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "replication/walsender.h"
#include "utils/builtins.h"
#include "utils/guc.h"

#include "qvhost/qvhost.h"
#include "qvhost_internal.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

/* The version text the cluster reports from version(). */
#define QVHOST_VERSION_TEXT \
	"PostgreSQL 12.12 (Qorvane Database 7.2.0 build testbed) on x86_64-pc-linux-gnu, " \
	"compiled by gcc, 64-bit (single-host testbed over PostgreSQL " PG_MAJORVERSION ")"

#define QVHOST_MSG_UTILITY_ONLY "only utility mode connections are allowed"
#define QVHOST_MSG_MIRROR "the database system is in recovery mode"

int			Qv_role = QV_ROLE_DISPATCH;
QvId		QvIdentity = {1, QV_COORDINATOR_CONTENT};

char	   *qvhost_segments = NULL;
char	   *qvhost_passfile = NULL;
char	   *qvhost_dispatch_user = NULL;
bool		qvhost_is_mirror = false;
int			qvhost_numsegments = 0;

/* Settings that clients of the cluster pass and read; they change nothing here. */
static int	qv_session_id = 0;
static bool qv_retrieve_conn = false;
static bool qv_select_invisible = false;
static int	qv_external_max_segs = 64;
static bool optimizer = true;
static int	qv_vmem_protect_limit = 8192;
static int	statement_mem = 128 * 1024;

static const struct config_enum_entry qv_role_options[] = {
	{"utility", QV_ROLE_UTILITY, false},
	{"dispatch", QV_ROLE_DISPATCH, false},
	{"execute", QV_ROLE_EXECUTE, false},
	{NULL, 0, false}
};

static ClientAuthentication_hook_type prev_client_auth_hook = NULL;

int
QvSegmentCount(void)
{
	return qvhost_numsegments;
}

bool
QvIsMirror(void)
{
	return qvhost_is_mirror;
}

/*
 * The qv_role a connection asks for in its startup packet: either a startup
 * parameter of its own or "-c qv_role=..." in the options parameter. Returns
 * NULL when it names none. The setting itself is not applied yet when
 * authentication runs, so the packet is read here.
 */
static char *
requested_role(Port *port)
{
	char	   *role = NULL;
	ListCell   *lc;

	foreach(lc, port->guc_options)
	{
		char	   *name = lfirst(lc);
		char	   *value;

		lc = lnext(port->guc_options, lc);
		if (lc == NULL)
			break;
		value = lfirst(lc);
		if (pg_strcasecmp(name, "qv_role") == 0)
			role = value;
	}

	if (port->cmdline_options != NULL)
	{
		int			maxac = 2 + (strlen(port->cmdline_options) + 1) / 2;
		char	  **av = palloc0(sizeof(char *) * maxac);
		int			ac = 0;

		pg_split_opts(av, &ac, port->cmdline_options);
		for (int i = 0; i < ac; i++)
		{
			const char *opt = NULL;
			char	   *name;
			char	   *value;

			if (strcmp(av[i], "-c") == 0 && i + 1 < ac)
				opt = av[++i];
			else if (strncmp(av[i], "-c", 2) == 0)
				opt = av[i] + 2;
			else if (strncmp(av[i], "--", 2) == 0)
				opt = av[i] + 2;
			if (opt == NULL)
				continue;
			ParseLongOption(opt, &name, &value);
			if (value != NULL && pg_strcasecmp(name, "qv_role") == 0)
				role = value;
		}
	}
	return role;
}

/*
 * A mirror takes no connections at all; a primary segment takes only
 * utility-mode sessions and the executor sessions of a dispatcher (and the
 * replication connections of its mirror). The coordinator takes everything.
 */
static void
qvhost_client_auth(Port *port, int status)
{
	if (prev_client_auth_hook)
		prev_client_auth_hook(port, status);
	if (status != STATUS_OK)
		return;

	if (qvhost_is_mirror)
		ereport(FATAL,
				(errcode(ERRCODE_CANNOT_CONNECT_NOW),
				 errmsg(QVHOST_MSG_MIRROR)));

	if (QV_IS_COORDINATOR() || am_walsender)
		return;

	{
		char	   *role = requested_role(port);

		if (role == NULL ||
			(pg_strcasecmp(role, "utility") != 0 && pg_strcasecmp(role, "execute") != 0))
			ereport(FATAL,
					(errcode(ERRCODE_CANNOT_CONNECT_NOW),
					 errmsg(QVHOST_MSG_UTILITY_ONLY)));
	}
}

void
_PG_init(void)
{
	if (!process_shared_preload_libraries_in_progress)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("qvhost must be loaded through shared_preload_libraries")));

	/*
	 * The identity comes first: the role's default depends on it. Undotted
	 * names cannot appear in postgresql.conf (it is read before this library
	 * is loaded), so the defaults are chosen here.
	 */
	DefineCustomIntVariable("qvhost.dbid",
							"Instance id of this server in the cluster.",
							NULL, &QvIdentity.dbid, 1, 1, SHRT_MAX,
							PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qvhost.segindex",
							"Segment index (content) of this server: -1 for the coordinator.",
							NULL, &QvIdentity.segindex, QV_COORDINATOR_CONTENT, -1, SHRT_MAX,
							PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("qvhost.is_mirror",
							 "This server is the mirror of a primary segment.",
							 NULL, &qvhost_is_mirror, false,
							 PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qvhost.numsegments",
							"Number of primary segments of the cluster.",
							NULL, &qvhost_numsegments, 0, 0, SHRT_MAX,
							PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.segments",
							   "The primary segments as content:host:port, comma-separated.",
							   NULL, &qvhost_segments, "",
							   PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("qvhost.passfile",
							   "libpq password file used to authenticate dispatch connections.",
							   NULL, &qvhost_passfile, "",
							   PGC_SIGHUP, GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
	DefineCustomEnumVariable("qv_role",
							 "Role of the session: utility, dispatch or execute.",
							 NULL, &Qv_role, QV_IS_COORDINATOR() ? QV_ROLE_DISPATCH : QV_ROLE_UTILITY,
							 qv_role_options,
							 PGC_BACKEND, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qv_session_id",
							"Session id of the cluster session.",
							NULL, &qv_session_id, 0, 0, INT_MAX,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("qv_retrieve_conn",
							 "Marks a connection that retrieves from parallel cursor endpoints.",
							 NULL, &qv_retrieve_conn, false,
							 PGC_BACKEND, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("qv_select_invisible",
							 "Lets utility sessions see rows that are not visible yet.",
							 NULL, &qv_select_invisible, false,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qv_external_max_segs",
							"Maximum number of segments that serve one external table.",
							NULL, &qv_external_max_segs, 64, 1, INT_MAX,
							PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("optimizer",
							 "Enables the cost-based cluster optimizer.",
							 NULL, &optimizer, true,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("qv_vmem_protect_limit",
							"Memory limit of an instance in megabytes.",
							NULL, &qv_vmem_protect_limit, 8192, 0, INT_MAX,
							PGC_POSTMASTER, GUC_UNIT_MB, NULL, NULL, NULL);
	DefineCustomIntVariable("statement_mem",
							"Memory granted to one statement.",
							NULL, &statement_mem, 128 * 1024, 1000, INT_MAX,
							PGC_USERSET, GUC_UNIT_KB, NULL, NULL, NULL);

	DefineCustomStringVariable("qvhost.dispatch_user",
							   "Superuser that dispatch connections log in as (empty: the session user).",
							   "The segment session then takes the calling session's user "
							   "with SET SESSION AUTHORIZATION.",
							   &qvhost_dispatch_user, "",
							   PGC_SIGHUP, GUC_SUPERUSER_ONLY, NULL, NULL, NULL);
	qvext_init();
	qvhost_install_storage_hooks();
	qvhost_install_forward_hooks();
	MarkGUCPrefixReserved("qvhost");

	prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = qvhost_client_auth;

	qvhost_install_utility_hook();
	qvhost_install_dist_random_hook();
	qvhost_install_fdw_hooks();
}

List *
qvhost_segment_addresses(void)
{
	List	   *result = NIL;
	char	   *copy;
	char	   *item;
	char	   *save = NULL;

	if (qvhost_segments == NULL || qvhost_segments[0] == '\0')
		return NIL;
	copy = pstrdup(qvhost_segments);
	for (item = strtok_r(copy, ",", &save); item != NULL; item = strtok_r(NULL, ",", &save))
	{
		QvSegmentAddress *seg = palloc0(sizeof(QvSegmentAddress));
		char	   *first = strchr(item, ':');
		char	   *last = strrchr(item, ':');

		if (first == NULL || last == first)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("invalid entry \"%s\" in qvhost.segments", item)));
		*first = '\0';
		*last = '\0';
		seg->content = pg_strtoint32(item);
		seg->host = pstrdup(first + 1);
		seg->port = pg_strtoint32(last + 1);
		result = lappend(result, seg);
	}
	return result;
}

PG_FUNCTION_INFO_V1(qvhost_version);

/* qvhost.version(): the cluster's version text (what version() answers). */
Datum
qvhost_version(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(QVHOST_VERSION_TEXT));
}

PG_FUNCTION_INFO_V1(qvhost_segindex);

/* qvhost.segindex(): the segment index of the instance that evaluates it. */
Datum
qvhost_segindex(PG_FUNCTION_ARGS)
{
	PG_RETURN_INT32(QvIdentity.segindex);
}
