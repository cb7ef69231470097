/*
 * credwarden: password policy for roles.
 *
 * Strength rules when a password is set, reuse rules against a password
 * history, a maximum password age checked at login, blocking of a role after
 * consecutive failed password logins, and an exception list that exempts
 * single roles from single rules. The state lives in JSON files under
 * "qv_extensions/credwarden" in the coordinator's data directory; superusers
 * inspect and change it through the SQL functions at the end of this file.
 *
 * The library must be preloaded (shared_preload_libraries): its four locks
 * are requested while the server starts. Segments get the settings only.
 *
 * Changes that role statements make to the state files (the history and
 * expiration entries of a new password, the removal of a dropped role) take
 * effect when the transaction commits and are discarded when it aborts.
 * Failed-login records are written at once: a login has no transaction that
 * could commit them.
 *
 * No password, stored password form or history entry is ever written to a
 * message or to the server log.
 */
#include "postgres.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * The server declares SQL-callable functions named like two of the JSON
 * library's: rename the server's while its headers are read.
 */
#define json_object server_json_object
#define json_typeof server_json_typeof
#include "access/xact.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_authid.h"
#include "commands/user.h"
#include "common/int.h"
#include "common/md5.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq/auth.h"
#include "libpq/crypt.h"
#include "libpq/hba.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"
#undef json_object
#undef json_typeof

#include <jansson.h>

#include "state_json.h"

/*
 * The server executable defines a global json_object (an SQL function) that
 * takes precedence over the JSON library's when this module is loaded: build
 * empty objects through new_object() only.
 */
static json_t *
new_object(void)
{
	return json_pack("{}");
}
#pragma GCC poison json_object

#ifdef CREDWARDEN_HAVE_QVHOST
#include "qvhost/qvhost.h"
#endif
#include "qv_pg_export.h"

QV_MODULE_MAGIC;

QV_PG_EXPORT void _PG_init(void);

QV_FUNCTION_INFO_V1(change_expiration_for_user);
QV_FUNCTION_INFO_V1(change_user_pass_history);
QV_FUNCTION_INFO_V1(change_block_until_for_user);
QV_FUNCTION_INFO_V1(manage_exception_list);
QV_FUNCTION_INFO_V1(unblock_account);
QV_FUNCTION_INFO_V1(status);

/* ---------------------------------------------------------------------------
 * Settings
 * ------------------------------------------------------------------------- */

static char *password_special_chars = NULL;
static bool password_lower_case = true;
static bool password_upper_case = true;
static bool password_numbers = true;
static bool password_special = true;
static int	password_min_len = 8;
static int	password_max_len = 15;
static int	password_max_age = 0;
static int	password_reuse_days = 0;
static int	password_reuse_history = 0;
static int	password_login_attempts = 0;
static int	lockout_duration = 0;

/* ---------------------------------------------------------------------------
 * Locks: one per group of state files, all taken in exclusive mode. They
 * exist only when the library was preloaded on the coordinator.
 * ------------------------------------------------------------------------- */

#define CREDWARDEN_TRANCHE "CredwardenLocks"
#define CREDWARDEN_NUM_LOCKS 4

static LWLock *password_history_lock = NULL;	/* qv_password_history.json */
static LWLock *password_expiration_lock = NULL; /* qv_password_expiration.json */
static LWLock *password_allowlist_lock = NULL;	/* qv_password_allowlist.json */
static LWLock *login_block_lock = NULL; /* qv_failed_login_events.json and
										 * qv_block_list.json */

static check_password_hook_type prev_check_password_hook = NULL;
static object_access_hook_type prev_object_access_hook = NULL;
static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;
static ClientAuthentication_hook_type prev_client_auth_hook = NULL;

/* ---------------------------------------------------------------------------
 * State files
 * ------------------------------------------------------------------------- */

static const char *const password_json_dir = "qv_extensions/credwarden";
static const char *const password_history_file = "qv_password_history.json";
static const char *const password_expiration_file = "qv_password_expiration.json";
static const char *const password_allowlist_file = "qv_password_allowlist.json";
static const char *const login_events_file = "qv_failed_login_events.json";
static const char *const block_list_file = "qv_block_list.json";

/* The exception-list keys, in their fixed order. */
static const char *const restriction_types[] = {
	"password_max_age", "password_reuse_history", "password_reuse_days",
	"password_login_attempts"
};

typedef enum BlockUserType
{
	BLOCK_BY_ROLE_IP = 1,
	BLOCK_BY_ROLE = 2
} BlockUserType;

/*
 * The error record every state-file operation reports through: code 0 means
 * success; msg points at static or per-process storage and is not owned.
 */
typedef struct password_check_err
{
	uint32		code;
	const char *msg;
} password_check_err;

/* Error codes of the state-file operations. */
#define CW_ERR_MEMORY 2
#define CW_ERR_DIRECTORY 5
#define CW_ERR_PARSE 6
#define CW_ERR_NOT_OBJECT 7
#define CW_ERR_FILE_OPEN 12
#define CW_ERR_FILE_READ 13
#define CW_ERR_FILE_WRITE 14

#define FILE_ERROR_MESSAGE "credwarden: There are some errors in file %s (%u): %s"

/* Holds the text of the last error that carries details (parse position, errno). */
static char err_text[JSON_ERROR_TEXT_LENGTH + 128];

static void
set_err(password_check_err *err, uint32 code, const char *msg)
{
	err->code = code;
	err->msg = msg;
}

static void
set_err_errno(password_check_err *err, uint32 code, const char *what, int e)
{
	snprintf(err_text, sizeof(err_text), "%s: %s", what, strerror(e));
	set_err(err, code, err_text);
}

/*
 * Warnings come from the hooks, often while the statement that set a password
 * runs or commits: they never log that statement, which may hold the password
 * in the clear.
 */
static void
report_file_error(int elevel, const char *file, const password_check_err *err)
{
	if (elevel >= ERROR)
		ereport(elevel,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg(FILE_ERROR_MESSAGE, file, err->code, err->msg)));
	else
		ereport(elevel, (errmsg(FILE_ERROR_MESSAGE, file, err->code, err->msg), errhidestmt(true)));
}

static void
state_dir_path(char *buf, size_t size)
{
	snprintf(buf, size, "%s/%s", DataDir, password_json_dir);
}

static void
state_file_path(char *buf, size_t size, const char *file)
{
	snprintf(buf, size, "%s/%s/%s", DataDir, password_json_dir, file);
}

/* Writes a whole buffer, retrying short writes. */
static bool
write_all(int fd, const char *data, size_t len)
{
	while (len > 0)
	{
		ssize_t		n = write(fd, data, len);

		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		data += n;
		len -= n;
	}
	return true;
}

/*
 * Replaces a state file with the pretty form of root: written to a temporary
 * file of mode 0600, flushed to disk and renamed over the file, so that a
 * crash leaves either the old or the new content, never a mix.
 */
static bool
write_json_file(const char *file, json_t *root, password_check_err *err)
{
	char		path[MAXPGPATH];
	char		tmp[MAXPGPATH + 32];
	char		dir[MAXPGPATH];
	char	   *text;
	int			fd;
	int			e;

	state_file_path(path, sizeof(path), file);
	snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int) getpid());

	text = json_dumps(root, JSON_INDENT(4));
	if (text == NULL)
	{
		set_err(err, CW_ERR_MEMORY, "out of memory");
		return false;
	}
	fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY, S_IRUSR | S_IWUSR);
	if (fd < 0)
	{
		e = errno;
		free(text);
		set_err_errno(err, CW_ERR_FILE_WRITE, "could not create temporary file", e);
		return false;
	}
	if (!write_all(fd, text, strlen(text)) || fsync(fd) != 0)
	{
		e = errno;
		free(text);
		close(fd);
		unlink(tmp);
		set_err_errno(err, CW_ERR_FILE_WRITE, "could not write temporary file", e);
		return false;
	}
	free(text);
	if (close(fd) != 0 || rename(tmp, path) != 0)
	{
		e = errno;
		unlink(tmp);
		set_err_errno(err, CW_ERR_FILE_WRITE, "could not replace file", e);
		return false;
	}
	/* Make the rename itself durable. */
	state_dir_path(dir, sizeof(dir));
	fd = open(dir, O_RDONLY | PG_BINARY, 0);
	if (fd >= 0)
	{
		(void) fsync(fd);
		close(fd);
	}
	return true;
}

/*
 * Reads a whole file into a malloc'd buffer; false with errno set on failure.
 * Plain malloc: this also runs after a commit, where an out-of-memory ERROR
 * could no longer abort anything.
 */
static bool
read_whole_file(int fd, char **data, size_t *len)
{
	struct stat st;
	size_t		cap;
	size_t		used = 0;
	char	   *buf;

	if (fstat(fd, &st) != 0)
		return false;
	cap = (size_t) st.st_size + 1;
	buf = malloc(cap);
	if (buf == NULL)
		return false;
	for (;;)
	{
		ssize_t		n;

		if (used + 1 >= cap)
		{
			char	   *bigger = realloc(buf, cap * 2);

			if (bigger == NULL)
			{
				free(buf);
				errno = ENOMEM;
				return false;
			}
			buf = bigger;
			cap *= 2;
		}
		n = read(fd, buf + used, cap - used - 1);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			free(buf);
			return false;
		}
		if (n == 0)
			break;
		used += n;
	}
	*data = buf;
	*len = used;
	return true;
}

/*
 * Opens a state file and returns its parsed root object (the caller releases
 * it with json_decref), or NULL with err set. Creates the directory when
 * missing and a missing file as an empty object. A file that exists but
 * cannot be opened, read or parsed is reported and left as it is.
 */
static json_t *
open_json_file(const char *file, password_check_err *err)
{
	char		path[MAXPGPATH];
	int			attempt;

	state_dir_path(path, sizeof(path));
	if (pg_mkdir_p(path, S_IRWXU) != 0)
	{
		set_err(err, CW_ERR_DIRECTORY, "Could not create data directory for credwarden");
		return NULL;
	}
	state_file_path(path, sizeof(path), file);

	for (attempt = 0; attempt < 2; attempt++)
	{
		int			fd = open(path, O_RDONLY | PG_BINARY, 0);
		char	   *data;
		size_t		len;
		json_t	   *root;
		cw_parse_result parsed;

		if (fd < 0)
		{
			if (errno == ENOENT && attempt == 0)
			{
				json_t	   *empty = new_object();
				bool		ok;

				if (empty == NULL)
				{
					set_err(err, CW_ERR_MEMORY, "out of memory");
					return NULL;
				}
				ok = write_json_file(file, empty, err);
				json_decref(empty);
				if (!ok)
					return NULL;
				continue;
			}
			set_err(err, CW_ERR_FILE_OPEN, "file opening failed");
			return NULL;
		}
		if (!read_whole_file(fd, &data, &len))
		{
			int			e = errno;

			close(fd);
			set_err_errno(err, CW_ERR_FILE_READ, "file reading failed", e);
			return NULL;
		}
		close(fd);

		root = cw_state_parse(data, len, &parsed, err_text, sizeof(err_text));
		free(data);
		if (parsed == CW_PARSE_SYNTAX)
		{
			set_err(err, CW_ERR_PARSE, err_text);
			return NULL;
		}
		if (parsed == CW_PARSE_NOT_OBJECT)
		{
			set_err(err, CW_ERR_NOT_OBJECT, "the root of the file is not an object");
			return NULL;
		}
		return root;
	}
	set_err(err, CW_ERR_FILE_OPEN, "file opening failed");
	return NULL;
}

#define open_history_file(err) open_json_file(password_history_file, err)
#define open_expiration_file(err) open_json_file(password_expiration_file, err)
#define open_allowlist_file(err) open_json_file(password_allowlist_file, err)
#define open_login_events_file(err) open_json_file(login_events_file, err)
#define open_block_list_file(err) open_json_file(block_list_file, err)

/* What an edit of a state file asks for. */
typedef enum EditResult
{
	EDIT_WRITE,					/* write the changed document back */
	EDIT_KEEP,					/* nothing changed: leave the file as it is */
	EDIT_FAILED					/* err is set */
} EditResult;

typedef EditResult (*json_edit_fn) (json_t *root, void *arg, password_check_err *err);

static EditResult
edit_out_of_memory(password_check_err *err)
{
	set_err(err, CW_ERR_MEMORY, "out of memory");
	return EDIT_FAILED;
}

/*
 * The rewrite protocol of every changing operation: open the file, let edit
 * change the document, write it back whole. The document is freed on every
 * path; false with err set on failure.
 */
static bool
rewrite_json_file(const char *file, json_edit_fn edit, void *arg, password_check_err *err)
{
	json_t	   *root = open_json_file(file, err);
	EditResult	r;
	bool		ok;

	if (root == NULL)
		return false;
	r = edit(root, arg, err);
	ok = r != EDIT_FAILED && (r == EDIT_KEEP || write_json_file(file, root, err));
	json_decref(root);
	return ok;
}

/* A role's key in the root of a state file: its id in decimal. */
typedef struct RoleKey
{
	char		s[12];
} RoleKey;

static RoleKey
role_key(Oid roleid)
{
	RoleKey		k;

	snprintf(k.s, sizeof(k.s), "%u", roleid);
	return k;
}

/*
 * Returns the member of obj under key when it has the wanted type, else puts
 * a new empty one there (appended at the end of obj). NULL when out of memory.
 */
static json_t *
get_or_add(json_t *obj, const char *key, bool want_array)
{
	json_t	   *v = json_object_get(obj, key);

	if (v != NULL && (want_array ? json_is_array(v) : json_is_object(v)))
		return v;
	v = want_array ? json_array() : new_object();
	if (v == NULL)
		return NULL;
	json_object_del(obj, key);
	if (json_object_set_new(obj, key, v) != 0)
		return NULL;
	return v;
}

/* Removes key and appends it with the new value, so the key moves to the end. */
static bool
put_member(json_t *obj, const char *key, json_t *value)
{
	if (value == NULL)
		return false;
	json_object_del(obj, key);
	return json_object_set_new(obj, key, value) == 0;
}

static bool
out_of_memory(password_check_err *err)
{
	set_err(err, CW_ERR_MEMORY, "out of memory");
	return false;
}

typedef struct RoleEntryEdit
{
	Oid			roleid;
	const char *array_key;
	json_t	   *entry;			/* consumed by the edit */
} RoleEntryEdit;

static EditResult
edit_append_role_entry(json_t *root, void *arg, password_check_err *err)
{
	RoleEntryEdit *e = arg;
	json_t	   *role = get_or_add(root, role_key(e->roleid).s, false);
	json_t	   *arr = role ? get_or_add(role, e->array_key, true) : NULL;
	json_t	   *entry = e->entry;

	e->entry = NULL;
	if (arr == NULL)
		json_decref(entry);
	if (arr == NULL || json_array_append_new(arr, entry) != 0)
		return edit_out_of_memory(err);
	return EDIT_WRITE;
}

/*
 * Appends entry (consumed; NULL when it could not be built) to the array
 * array_key of the role's object in file.
 */
static bool
append_role_entry(const char *file, Oid roleid, const char *array_key, json_t *entry,
				  password_check_err *err)
{
	RoleEntryEdit e = {roleid, array_key, entry};
	bool		ok;

	if (entry == NULL)
		return out_of_memory(err);
	ok = rewrite_json_file(file, edit_append_role_entry, &e, err);
	json_decref(e.entry);		/* left when the file could not be opened */
	return ok;
}

/* Adds one history entry {password, created_at} for the role. */
static bool
append_password_history_json(Oid roleid, const char *shadow_pass,
							 TimestampTz created_at, password_check_err *err)
{
	return append_role_entry(password_history_file, roleid, "passwords",
							 json_pack("{s:s*, s:I}", "password", shadow_pass,
									   "created_at", (json_int_t) created_at),
							 err);
}

typedef struct ExpirationEdit
{
	Oid			roleid;
	TimestampTz created_at;
	TimestampTz expired_at;
} ExpirationEdit;

static EditResult
edit_expiration(json_t *root, void *arg, password_check_err *err)
{
	ExpirationEdit *e = arg;
	json_t	   *role = get_or_add(root, role_key(e->roleid).s, false);

	if (role == NULL ||
		!put_member(role, "created_at", json_integer(e->created_at)) ||
		!put_member(role, "expired_at", json_integer(e->expired_at)))
		return edit_out_of_memory(err);
	return EDIT_WRITE;
}

/*
 * Sets the role's expiration entry: created_at = now and expired_at = now +
 * max_age days, or the given valid-until time when that is earlier.
 */
static bool
update_password_expiration_at(Oid roleid, TimestampTz validuntil_time, bool validuntil_null,
							  TimestampTz now, int max_age, password_check_err *err)
{
	ExpirationEdit e = {roleid, now, now + (TimestampTz) max_age * USECS_PER_DAY};

	if (!validuntil_null && validuntil_time < e.expired_at)
		e.expired_at = validuntil_time;
	return rewrite_json_file(password_expiration_file, edit_expiration, &e, err);
}

static bool
update_password_expiration_json(Oid roleid, TimestampTz validuntil_time, bool validuntil_null,
								password_check_err *err)
{
	return update_password_expiration_at(roleid, validuntil_time, validuntil_null,
										 GetCurrentTimestamp(), password_max_age, err);
}

static EditResult
edit_delete_role(json_t *root, void *arg, password_check_err *err)
{
	json_object_del(root, role_key(*(Oid *) arg).s);
	return EDIT_WRITE;
}

/* Removes the role's key from one file (written also when it had none). */
static bool
delete_roleid_json_file(Oid roleid, const char *file, password_check_err *err)
{
	return rewrite_json_file(file, edit_delete_role, &roleid, err);
}

typedef struct AllowlistEdit
{
	Oid			roleid;
	const char *key;
} AllowlistEdit;

static EditResult
edit_allowlist_remove(json_t *root, void *arg, password_check_err *err)
{
	AllowlistEdit *e = arg;
	json_t	   *arr = json_object_get(root, e->key);
	int			idx = json_is_array(arr) ? cw_find_role_in_array(arr, e->roleid) : -1;

	if (idx < 0)
		return EDIT_KEEP;
	json_array_remove(arr, idx);
	return EDIT_WRITE;
}

static EditResult
edit_allowlist_add(json_t *root, void *arg, password_check_err *err)
{
	AllowlistEdit *e = arg;
	json_t	   *arr = get_or_add(root, e->key, true);

	if (arr != NULL && cw_find_role_in_array(arr, e->roleid) >= 0)
		return EDIT_KEEP;
	if (arr == NULL || json_array_append_new(arr, json_integer(e->roleid)) != 0)
		return edit_out_of_memory(err);
	return EDIT_WRITE;
}

/* Removes the role from one exception list; writes only when it was there. */
static bool
remove_password_allowlist_json(Oid roleid, const char *key, password_check_err *err)
{
	AllowlistEdit e = {roleid, key};

	return rewrite_json_file(password_allowlist_file, edit_allowlist_remove, &e, err);
}

/* Adds the role to one exception list; takes the list's lock itself. */
static void
add_to_allowlist_user(Oid roleid, const char *key)
{
	password_check_err err = {0, NULL};
	AllowlistEdit e = {roleid, key};

	LWLockAcquire(password_allowlist_lock, LW_EXCLUSIVE);
	rewrite_json_file(password_allowlist_file, edit_allowlist_add, &e, &err);
	LWLockRelease(password_allowlist_lock);
	if (err.code != 0)
		report_file_error(WARNING, password_allowlist_file, &err);
}

/* Removes the role from one exception list; takes the list's lock itself. */
static void
remove_from_allowlist_user(Oid roleid, const char *key)
{
	password_check_err err = {0, NULL};

	LWLockAcquire(password_allowlist_lock, LW_EXCLUSIVE);
	remove_password_allowlist_json(roleid, key, &err);
	LWLockRelease(password_allowlist_lock);
	if (err.code != 0)
		report_file_error(WARNING, password_allowlist_file, &err);
}

/* Whether the role is on one exception list; false whenever err is set. */
static bool
roleid_in_allowlist(Oid roleid, const char *key, password_check_err *err)
{
	json_t	   *root;
	json_t	   *arr;
	bool		found;

	LWLockAcquire(password_allowlist_lock, LW_EXCLUSIVE);
	root = open_allowlist_file(err);
	if (root == NULL)
	{
		LWLockRelease(password_allowlist_lock);
		return false;
	}
	arr = json_object_get(root, key);
	found = json_is_array(arr) && cw_find_role_in_array(arr, roleid) >= 0;
	json_decref(root);
	LWLockRelease(password_allowlist_lock);
	return found;
}

/* Removes the role's blocks; blocks are kept and lifted per role. */
static bool
unblock_user(Oid roleid, const char *remote_host, BlockUserType btype, password_check_err *err)
{
	return delete_roleid_json_file(roleid, block_list_file, err);
}

/* Removes the role's failed-login events, whatever the client address. */
static bool
delete_failed_login_events(Oid roleid, const char *remote_host, bool all, password_check_err *err)
{
	return delete_roleid_json_file(roleid, login_events_file, err);
}

/* ---------------------------------------------------------------------------
 * Instance identity
 * ------------------------------------------------------------------------- */

#ifdef CREDWARDEN_HAVE_QVHOST
static bool
on_coordinator(void)
{
	return QV_IS_COORDINATOR();
}

static bool
is_dispatcher(void)
{
	return Qv_role == QV_ROLE_DISPATCH;
}
#else
/* A server without segments is its own coordinator, and every session dispatches. */
static bool
on_coordinator(void)
{
	return true;
}

static bool
is_dispatcher(void)
{
	return true;
}
#endif

/* Whether this process may apply the policy at all. */
static bool
policy_applies(void)
{
	return IsUnderPostmaster && is_dispatcher() && password_history_lock != NULL;
}

/* The SQL functions need the locks, which exist only when preloaded on the coordinator. */
static void
require_state_locks(void)
{
	if (password_history_lock == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("credwarden: the policy state is kept only on the coordinator, with credwarden in shared_preload_libraries")));
}

/* ---------------------------------------------------------------------------
 * Changes of role statements, applied at commit
 * ------------------------------------------------------------------------- */

typedef enum PendingKind
{
	PENDING_HISTORY,			/* append_password_history_json */
	PENDING_EXPIRATION,			/* update_password_expiration_at */
	PENDING_DROP				/* remove the role from every file */
} PendingKind;

typedef struct PendingChange
{
	PendingKind kind;
	int			nest_level;		/* subtransaction that queued it */
	Oid			roleid;
	char	   *shadow_pass;	/* PENDING_HISTORY; may be NULL */
	TimestampTz created_at;		/* PENDING_HISTORY; PENDING_EXPIRATION: now */
	TimestampTz validuntil;		/* PENDING_EXPIRATION */
	bool		validuntil_null;
	int			max_age;		/* PENDING_EXPIRATION: setting when queued */
} PendingChange;

/* Changes of the current transaction, oldest first, in TopTransactionContext. */
static List *pending_changes = NIL;

static PendingChange *
queue_change(PendingKind kind, Oid roleid)
{
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);
	PendingChange *c = palloc0(sizeof(PendingChange));

	c->kind = kind;
	c->roleid = roleid;
	c->nest_level = GetCurrentTransactionNestLevel();
	pending_changes = lappend(pending_changes, c);
	MemoryContextSwitchTo(old);
	return c;
}

static void
queue_history(Oid roleid, const char *shadow_pass, TimestampTz created_at)
{
	PendingChange *c = queue_change(PENDING_HISTORY, roleid);

	c->shadow_pass = shadow_pass ? MemoryContextStrdup(TopTransactionContext, shadow_pass) : NULL;
	c->created_at = created_at;
}

static void
queue_expiration(Oid roleid, TimestampTz validuntil, bool validuntil_null)
{
	PendingChange *c = queue_change(PENDING_EXPIRATION, roleid);

	c->validuntil = validuntil;
	c->validuntil_null = validuntil_null;
	c->created_at = GetCurrentTimestamp();
	c->max_age = password_max_age;
}

/*
 * Removes a dropped role from the five files, one lock group after the
 * other; the first file error ends the removal and leaves later groups.
 */
static void
drop_role_state(Oid roleid)
{
	password_check_err err = {0, NULL};
	int			i;

	LWLockAcquire(password_history_lock, LW_EXCLUSIVE);
	delete_roleid_json_file(roleid, password_history_file, &err);
	LWLockRelease(password_history_lock);
	if (err.code != 0)
	{
		report_file_error(WARNING, password_history_file, &err);
		return;
	}

	LWLockAcquire(password_expiration_lock, LW_EXCLUSIVE);
	delete_roleid_json_file(roleid, password_expiration_file, &err);
	LWLockRelease(password_expiration_lock);
	if (err.code != 0)
	{
		report_file_error(WARNING, password_expiration_file, &err);
		return;
	}

	LWLockAcquire(password_allowlist_lock, LW_EXCLUSIVE);
	for (i = 0; i < lengthof(restriction_types) && err.code == 0; i++)
		remove_password_allowlist_json(roleid, restriction_types[i], &err);
	LWLockRelease(password_allowlist_lock);
	if (err.code != 0)
	{
		report_file_error(WARNING, password_allowlist_file, &err);
		return;
	}

	LWLockAcquire(login_block_lock, LW_EXCLUSIVE);
	if (!delete_failed_login_events(roleid, NULL, true, &err))
	{
		LWLockRelease(login_block_lock);
		report_file_error(WARNING, login_events_file, &err);
		return;
	}
	if (!unblock_user(roleid, NULL, BLOCK_BY_ROLE, &err))
	{
		LWLockRelease(login_block_lock);
		report_file_error(WARNING, block_list_file, &err);
		return;
	}
	LWLockRelease(login_block_lock);
}

/* Applies the committed transaction's changes. Reports file errors as WARNINGs only. */
static void
apply_pending_changes(List *changes)
{
	ListCell   *lc;

	foreach(lc, changes)
	{
		PendingChange *c = lfirst(lc);
		password_check_err err = {0, NULL};

		switch (c->kind)
		{
			case PENDING_HISTORY:
				LWLockAcquire(password_history_lock, LW_EXCLUSIVE);
				append_password_history_json(c->roleid, c->shadow_pass, c->created_at, &err);
				LWLockRelease(password_history_lock);
				if (err.code != 0)
					report_file_error(WARNING, password_history_file, &err);
				break;
			case PENDING_EXPIRATION:
				LWLockAcquire(password_expiration_lock, LW_EXCLUSIVE);
				update_password_expiration_at(c->roleid, c->validuntil, c->validuntil_null,
											  c->created_at, c->max_age, &err);
				LWLockRelease(password_expiration_lock);
				if (err.code != 0)
					report_file_error(WARNING, password_expiration_file, &err);
				break;
			case PENDING_DROP:
				drop_role_state(c->roleid);
				break;
		}
	}
}

/*
 * Applies the queued changes when the transaction commits and forgets them
 * when it aborts; a transaction with changes cannot be prepared.
 */
static void
credwarden_xact_callback(XactEvent event, void *arg)
{
	List	   *changes = pending_changes;

	switch (event)
	{
		case XACT_EVENT_PRE_PREPARE:
			if (changes != NIL)
				ereport(ERROR,
						(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
						 errmsg("credwarden: cannot prepare a transaction that set a password or created or dropped a role")));
			break;
		case XACT_EVENT_COMMIT:
			pending_changes = NIL;
			apply_pending_changes(changes);
			break;
		case XACT_EVENT_ABORT:
		case XACT_EVENT_PREPARE:
			/* The list lives in TopTransactionContext, which goes away now. */
			pending_changes = NIL;
			break;
		default:
			break;
	}
}

/* Forgets the changes of an aborted subtransaction; a committed one hands them to its parent. */
static void
credwarden_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
							SubTransactionId parentSubid, void *arg)
{
	int			level = GetCurrentTransactionNestLevel();
	ListCell   *lc;

	if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		foreach(lc, pending_changes)
		{
			PendingChange *c = lfirst(lc);

			if (c->nest_level >= level)
				pending_changes = foreach_delete_current(pending_changes, lc);
		}
	}
	else if (event == SUBXACT_EVENT_COMMIT_SUB)
	{
		foreach(lc, pending_changes)
		{
			PendingChange *c = lfirst(lc);

			if (c->nest_level >= level)
				c->nest_level = level - 1;
		}
	}
}

/* ---------------------------------------------------------------------------
 * Password check
 * ------------------------------------------------------------------------- */

/* What the password check saved for a role being created, consumed after creation. */
typedef struct pcheck_saved
{
	TransactionId txid;
	TimestampTz validuntil;
	bool		validuntil_null;
	char	   *shadow_pass;	/* in TopMemoryContext */
	TimestampTz created_at;
} pcheck_saved;

static pcheck_saved at_create_role;

static void
clear_saved(pcheck_saved *s)
{
	if (s->shadow_pass != NULL)
		pfree(s->shadow_pass);
	memset(s, 0, sizeof(*s));
}

/*
 * Strength errors hide the statement from the server log: it carries the
 * password in the clear.
 */
#define password_error(code, ...) \
	ereport(ERROR, (errcode(code), errmsg(__VA_ARGS__), errhidestmt(true)))

static void
check_password_strength(const char *username, const char *password, PasswordType password_type)
{
	if (password_type == PASSWORD_TYPE_PLAINTEXT)
	{
		size_t		len = strlen(password);
		bool		has_upper = false;
		bool		has_lower = false;
		bool		has_digit = false;
		bool		has_special = false;
		const char *p;
		StringInfoData missing;

		if (len < (size_t) password_min_len)
			password_error(ERRCODE_INVALID_PARAMETER_VALUE, "password is too short");
		if (len > (size_t) password_max_len)
			password_error(ERRCODE_INVALID_PARAMETER_VALUE, "password is too long");
		if (strstr(password, username) != NULL)
			password_error(ERRCODE_INVALID_PARAMETER_VALUE, "password must not contain user name");

		for (p = password; *p; p++)
		{
			unsigned char ch = (unsigned char) *p;

			if (isupper(ch))
				has_upper = true;
			else if (islower(ch))
				has_lower = true;
			else if (isdigit(ch))
				has_digit = true;
			else if (password_special_chars != NULL && strchr(password_special_chars, ch) != NULL)
				has_special = true;
			else
				password_error(ERRCODE_INVALID_PARAMETER_VALUE, "password contains invalid characters");
		}

		initStringInfo(&missing);
		if (password_lower_case && !has_lower)
			appendStringInfoString(&missing, "lower-case character missing");
		if (password_upper_case && !has_upper)
			appendStringInfo(&missing, "%s%s", missing.len ? ", " : "", "upper-case character missing");
		if (password_numbers && !has_digit)
			appendStringInfo(&missing, "%s%s", missing.len ? ", " : "", "number missing");
		if (password_special && !has_special)
			appendStringInfo(&missing, "%sspecial character missing (needs to be one listed in \"%s\")",
							 missing.len ? ", " : "",
							 password_special_chars ? password_special_chars : "");
		if (missing.len > 0)
			password_error(ERRCODE_INVALID_PARAMETER_VALUE, "Incorrect password format: %s", missing.data);
		pfree(missing.data);
	}
	else if (password_type == PASSWORD_TYPE_MD5)
	{
		char		encrypted[MD5_PASSWD_LEN + 1];
		const char *errstr = NULL;

		if (!pg_md5_encrypt(username, username, strlen(username), encrypted, &errstr))
			ereport(ERROR, (errmsg("password encryption failed"), errhidestmt(true)));
		if (strcmp(password, encrypted) == 0)
			password_error(ERRCODE_INVALID_PARAMETER_VALUE, "password must not contain user name");
	}
	else
		ereport(ERROR, (errmsg("unrecognized password type: %d", (int) password_type),
						errhidestmt(true)));
}

/* The valid-until time bounded by the maximum password age (max_age > 0). */
static TimestampTz
validate_valid_until(TimestampTz now, TimestampTz validuntil, int max_age)
{
	long		secs;
	int			usecs;
	TimestampTz bound = now + (TimestampTz) max_age * USECS_PER_DAY;

	TimestampDifference(now, validuntil, &secs, &usecs);
	if (secs > (long) max_age * SECS_PER_DAY)
		password_error(ERRCODE_INVALID_PARAMETER_VALUE,
					   "password expiration date must be within %s (CURRENT_TIMESTAMP + credwarden.password_max_age(%d))",
					   timestamptz_to_str(bound), max_age);
	return validuntil;
}

/* The history entries of the role in the file, followed by those this transaction queued. */
typedef struct HistoryEntry
{
	const char *password;
	TimestampTz created_at;
} HistoryEntry;

static List *
collect_history(json_t *root, Oid roleid)
{
	List	   *entries = NIL;
	json_t	   *role = json_object_get(root, role_key(roleid).s);
	json_t	   *passwords = json_is_object(role) ? json_object_get(role, "passwords") : NULL;
	ListCell   *lc;

	if (json_is_array(passwords))
	{
		size_t		i;
		json_t	   *e;

		json_array_foreach(passwords, i, e)
		{
			HistoryEntry *h = palloc0(sizeof(HistoryEntry));
			json_t	   *pw = json_object_get(e, "password");

			h->password = json_is_string(pw) ? pstrdup(json_string_value(pw)) : NULL;
			h->created_at = cw_json_int_or_zero(json_object_get(e, "created_at"));
			entries = lappend(entries, h);
		}
	}
	foreach(lc, pending_changes)
	{
		PendingChange *c = lfirst(lc);

		if (c->roleid != roleid)
			continue;
		if (c->kind == PENDING_DROP)
			entries = NIL;
		else if (c->kind == PENDING_HISTORY)
		{
			HistoryEntry *h = palloc0(sizeof(HistoryEntry));

			h->password = c->shadow_pass;
			h->created_at = c->created_at;
			entries = lappend(entries, h);
		}
	}
	return entries;
}

static bool
matches_entry(const char *username, const char *password, const HistoryEntry *h)
{
	const char *logdetail = NULL;

	return h->password != NULL &&
		plain_crypt_verify(username, h->password, password, &logdetail) == STATUS_OK;
}

/*
 * The two reuse rules and the recording of the new password, under the
 * history lock (the exception-list lock is taken inside it). A file error
 * stops the step with a WARNING; the statement goes on.
 */
static void
check_password_history(Oid roleid, const char *username, const char *password,
					   const char *shadow_pass)
{
	password_check_err err = {0, NULL};
	const char *err_file = NULL;
	TimestampTz now = GetCurrentTimestamp();
	int			reuse_history = password_reuse_history;
	int			reuse_days = password_reuse_days;
	json_t	   *root = NULL;
	List	   *entries = NIL;

	LWLockAcquire(password_history_lock, LW_EXCLUSIVE);

	if (reuse_history > 0 || reuse_days > 0)
	{
		root = open_history_file(&err);
		if (root == NULL)
			err_file = password_history_file;
		else
		{
			entries = collect_history(root, roleid);
			json_decref(root);
		}
	}

	/* Last-N rule. */
	if (err_file == NULL && reuse_history > 0)
	{
		bool		exempt = roleid_in_allowlist(roleid, "password_reuse_history", &err);

		if (err.code != 0)
			err_file = password_allowlist_file;
		else if (!exempt)
		{
			int			n = list_length(entries);
			int			i;

			for (i = Max(0, n - reuse_history); i < n; i++)
			{
				if (matches_entry(username, password, list_nth(entries, i)))
				{
					LWLockRelease(password_history_lock);
					password_error(ERRCODE_INVALID_PARAMETER_VALUE,
								   "Cannot use the last %d used passwords", reuse_history);
				}
			}
		}
	}

	/* Days rule. */
	if (err_file == NULL && reuse_days > 0)
	{
		bool		exempt = roleid_in_allowlist(roleid, "password_reuse_days", &err);

		if (err.code != 0)
			err_file = password_allowlist_file;
		else if (!exempt)
		{
			TimestampTz threshold = GetCurrentTimestamp() - (TimestampTz) reuse_days * USECS_PER_DAY;
			ListCell   *lc;

			foreach(lc, entries)
			{
				HistoryEntry *h = lfirst(lc);

				if (h->created_at >= threshold && matches_entry(username, password, h))
				{
					LWLockRelease(password_history_lock);
					password_error(ERRCODE_INVALID_PARAMETER_VALUE,
								   "Cannot use the same password as the password used in the last %d days",
								   reuse_days);
				}
			}
		}
	}

	if (err_file == NULL)
		queue_history(roleid, shadow_pass, now);
	LWLockRelease(password_history_lock);
	if (err_file != NULL)
		report_file_error(WARNING, err_file, &err);
}

/*
 * The password-check hook: runs before a role's password is stored, in the
 * dispatching session. Applies the strength rules, bounds the validity by
 * the maximum age and, for an existing role, the reuse rules; the history
 * and expiration entries are queued for the commit. For a role being created
 * it saves what the object-access hook records once the role has an id.
 */
static void
check_password(const char *username, const char *password, PasswordType password_type,
			   Datum validuntil_time, bool validuntil_null)
{
	Oid			roleid;
	char	   *shadow_pass;
	int			max_age = password_max_age;

	if (prev_check_password_hook)
		prev_check_password_hook(username, password, password_type, validuntil_time, validuntil_null);

	if (!policy_applies())
		return;

	check_password_strength(username, password, password_type);

	roleid = get_role_oid(username, true);
	clear_saved(&at_create_role);
	shadow_pass = encrypt_password(Password_encryption, username, password);
	if (!OidIsValid(roleid))
	{
		at_create_role.txid = GetCurrentTransactionId();
		at_create_role.shadow_pass = MemoryContextStrdup(TopMemoryContext, shadow_pass);
	}

	if (max_age > 0)
	{
		TimestampTz now = GetCurrentTimestamp();
		TimestampTz validuntil;

		if (validuntil_null)
			validuntil = now + (TimestampTz) max_age * USECS_PER_DAY;
		else
			validuntil = validate_valid_until(now, DatumGetTimestampTz(validuntil_time), max_age);

		if (!OidIsValid(roleid))
		{
			at_create_role.validuntil = validuntil;
			at_create_role.validuntil_null = false;
			at_create_role.created_at = now;
			return;
		}
		queue_expiration(roleid, validuntil, false);
	}
	else if (!OidIsValid(roleid))
	{
		at_create_role.created_at = GetCurrentTimestamp();
		return;
	}

	check_password_history(roleid, username, password, shadow_pass);
}

/* ---------------------------------------------------------------------------
 * Role creation and removal
 * ------------------------------------------------------------------------- */

/*
 * The object-access hook, acting on roles only: a created role gets the
 * history and expiration entries its password check saved, a dropped role
 * leaves every state file; both at commit.
 */
static void
object_access_hook_authid(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (prev_object_access_hook)
		prev_object_access_hook(access, classId, objectId, subId, arg);

	if (classId != AuthIdRelationId || !policy_applies())
		return;

	if (access == OAT_POST_CREATE)
	{
		TransactionId txid;

		if (at_create_role.shadow_pass == NULL)
			return;
		txid = GetCurrentTransactionId();
		if (txid != at_create_role.txid)
		{
			ereport(WARNING,
					(errmsg("TransactionId in object_access_hook and check_password_hook does not match: %d != %d",
							(int) txid, (int) at_create_role.txid)));
			return;
		}
		queue_history(objectId, at_create_role.shadow_pass, at_create_role.created_at);
		if (password_max_age > 0)
			queue_expiration(objectId, at_create_role.validuntil, at_create_role.validuntil_null);
		clear_saved(&at_create_role);
	}
	else if (access == OAT_DROP)
		queue_change(PENDING_DROP, objectId);
}

/* ---------------------------------------------------------------------------
 * Login blocking and expiry at login
 * ------------------------------------------------------------------------- */

/* Whether one of the role's block entries is in force at now. */
static bool
user_is_blocked(json_t *root, Oid roleid, TimestampTz now)
{
	return cw_role_is_blocked(root, role_key(roleid).s, now);
}

/* Appends a failure event {ts, ip}; the address is left out when unknown. */
static bool
append_failed_login_events(Oid roleid, const char *remote_host, TimestampTz now,
						   password_check_err *err)
{
	return append_role_entry(login_events_file, roleid, "events",
							 json_pack("{s:I, s:s*}", "ts", (json_int_t) now, "ip", remote_host),
							 err);
}

/* The role's failures inside the lockout window, counted up to limit. */
static bool
count_failed_login(Oid roleid, TimestampTz now, int limit, int *count, password_check_err *err)
{
	json_t	   *root = open_login_events_file(err);
	int			lockout = lockout_duration;

	*count = 0;
	if (root == NULL)
		return false;
	*count = cw_count_recent_events(root, role_key(roleid).s, now,
									lockout > 0 ? (int64) lockout * USECS_PER_MINUTE : 0, limit);
	json_decref(root);
	return true;
}

/* Appends a block entry {ts, ip, type, until}; no until means a block without end. */
static bool
append_block_list(Oid roleid, const char *remote_host, TimestampTz now, password_check_err *err)
{
	int			lockout = lockout_duration;
	json_t	   *entry;

	if (lockout > 0)
		entry = json_pack("{s:I, s:s*, s:i, s:I}", "ts", (json_int_t) now, "ip", remote_host,
						  "type", BLOCK_BY_ROLE,
						  "until", (json_int_t) (GetCurrentTimestamp() + (TimestampTz) lockout * USECS_PER_MINUTE));
	else
		entry = json_pack("{s:I, s:s*, s:i}", "ts", (json_int_t) now, "ip", remote_host,
						  "type", BLOCK_BY_ROLE);
	return append_role_entry(block_list_file, roleid, "clients", entry, err);
}

/*
 * Under the login-block lock: refuses a blocked role, records a failure and
 * blocks at the limit, or clears the record after a success. A file error
 * abandons the step with a WARNING.
 */
static void
check_consecutive_failing_login(Oid roleid, const char *username, const char *remote_host,
								int status, int limit)
{
	password_check_err err = {0, NULL};
	const char *err_file = NULL;
	TimestampTz now;
	json_t	   *root;

	LWLockAcquire(login_block_lock, LW_EXCLUSIVE);

	root = open_block_list_file(&err);
	if (root == NULL)
	{
		LWLockRelease(login_block_lock);
		report_file_error(WARNING, block_list_file, &err);
		return;
	}
	now = GetCurrentTimestamp();
	if (user_is_blocked(root, roleid, now))
	{
		json_decref(root);
		LWLockRelease(login_block_lock);
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PASSWORD),
				 errmsg("user is blocked since consecutive failed logins for %s", username)));
	}
	json_decref(root);

	switch (status)
	{
		case STATUS_ERROR:
			{
				int			count = 0;

				if (!append_failed_login_events(roleid, remote_host, now, &err) ||
					!count_failed_login(roleid, now, limit, &count, &err))
					err_file = login_events_file;
				else if (count >= limit && !append_block_list(roleid, remote_host, now, &err))
					err_file = block_list_file;
				break;
			}
		case STATUS_OK:
			if (!delete_failed_login_events(roleid, remote_host, true, &err))
				err_file = login_events_file;
			else if (!unblock_user(roleid, remote_host, BLOCK_BY_ROLE, &err))
				err_file = block_list_file;
			break;
		case STATUS_EOF:
			break;
		default:
			LWLockRelease(login_block_lock);
			ereport(WARNING,
					(errmsg("Unexpected auth status %d in check_consecutive_failing_login", status)));
			return;
	}
	LWLockRelease(login_block_lock);
	if (err_file != NULL)
		report_file_error(WARNING, err_file, &err);
}

/* Refuses a correct login whose password has expired. */
static void
check_password_expiration_json(Oid roleid)
{
	password_check_err err = {0, NULL};
	bool		exempt = roleid_in_allowlist(roleid, "password_max_age", &err);
	json_t	   *root;
	json_t	   *entry;
	bool		expired = false;

	if (err.code != 0)
	{
		report_file_error(WARNING, password_allowlist_file, &err);
		return;
	}
	if (exempt)
		return;

	LWLockAcquire(password_expiration_lock, LW_EXCLUSIVE);
	root = open_expiration_file(&err);
	if (root == NULL)
	{
		LWLockRelease(password_expiration_lock);
		report_file_error(WARNING, password_expiration_file, &err);
		return;
	}
	entry = json_object_get(root, role_key(roleid).s);
	if (entry != NULL)
	{
		json_t	   *expired_at = json_is_object(entry) ? json_object_get(entry, "expired_at") : NULL;

		expired = !json_is_integer(expired_at) ||
			GetCurrentTimestamp() > (TimestampTz) json_integer_value(expired_at);
	}
	json_decref(root);
	LWLockRelease(password_expiration_lock);
	if (expired)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("credwarden: your password has expired")));
}

/*
 * The client-authentication hook, after the server checked the credentials
 * of a password login: refuses blocked roles, counts failures, blocks at the
 * limit, clears the record on success and refuses expired passwords.
 */
static void
custom_client_auth_hook(Port *port, int status)
{
	int			max_age = password_max_age;
	int			limit = password_login_attempts;
	UserAuth	method;
	Oid			roleid;
	bool		exempt;
	password_check_err err = {0, NULL};

	if (prev_client_auth_hook)
		prev_client_auth_hook(port, status);

	if (port->hba == NULL || !policy_applies())
		return;
	method = port->hba->auth_method;
	if (method != uaPassword && method != uaMD5 && method != uaSCRAM)
		return;

	roleid = get_role_oid(port->user_name, true);
	if (!OidIsValid(roleid))
		return;

	exempt = roleid_in_allowlist(roleid, "password_login_attempts", &err);
	if (err.code != 0)
	{
		report_file_error(WARNING, password_allowlist_file, &err);
		return;
	}
	if (!exempt && limit > 0)
		check_consecutive_failing_login(roleid, port->user_name, port->remote_host, status, limit);

	/*
	 * Only a correct password learns that it has expired; a wrong one gets
	 * the ordinary authentication failure.
	 */
	if (max_age > 0 && status == STATUS_OK)
		check_password_expiration_json(roleid);
}

/* ---------------------------------------------------------------------------
 * Library entry and shared memory
 * ------------------------------------------------------------------------- */

/* Requests the four locks while the server starts. */
static void
credwarden_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	RequestNamedLWLockTranche(CREDWARDEN_TRANCHE, CREDWARDEN_NUM_LOCKS);
}

/* Finds the four locks once the server's shared memory exists. */
static void
credwarden_shmem_startup(void)
{
	LWLockPadded *locks;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	locks = GetNamedLWLockTranche(CREDWARDEN_TRANCHE);
	password_history_lock = &locks[0].lock;
	password_expiration_lock = &locks[1].lock;
	password_allowlist_lock = &locks[2].lock;
	login_block_lock = &locks[3].lock;
	LWLockRelease(AddinShmemInitLock);
}

#define SETTING_PREFIX "credwarden."

/* The boolean and integer settings, in their registration order after special_chars. */
static const struct
{
	const char *name;
	const char *short_desc;
	bool	   *var;
} bool_settings[] = {
	{"credwarden.restrict_lower", "Enforce use of lower-case characters.", &password_lower_case},
	{"credwarden.restrict_upper", "Enforce use of upper-case characters.", &password_upper_case},
	{"credwarden.restrict_numbers", "Enforce use of numbers.", &password_numbers},
	{"credwarden.restrict_special", "Enforce use of special characters.", &password_special},
};

static const struct
{
	const char *name;
	const char *short_desc;
	const char *long_desc;
	int		   *var;
	int			boot;
	int			min;
	int			max;
} int_settings[] = {
	{"credwarden.minimum_length", "Minimum length of password allowed",
	 "Default value set to 8.", &password_min_len, 8, 1, 10000},
	{"credwarden.maximum_length", "Maximum length of password allowed",
	 "Default value set to 15.", &password_max_len, 15, 1, 10000},
	{"credwarden.password_max_age",
	 "Maximum number of days before the password expiration. When set to 0, it disables this feature.",
	 "Default value set to 0.", &password_max_age, 0, 0, 10000},
	{"credwarden.password_reuse_days",
	 "User can't reuse password that was used within N days. When set to 0, it disables this feature.",
	 "Default value set to 0.", &password_reuse_days, 0, 0, 10000},
	{"credwarden.password_reuse_history",
	 "User can not use the last N used passwords. When set to 0, it disables this feature.",
	 "Default value set to 0.", &password_reuse_history, 0, 0, 24},
	{"credwarden.password_login_attempts",
	 "Block user if user failed to login for consecutive times. When set to 0, it disables this feature.",
	 "Default value set to 0.", &password_login_attempts, 0, 0, 10000},
	{"credwarden.lockout_duration",
	 "Specifies the number of minutes a user is locked after exceeding the maximum number of failed logins. When set to 0, it indicates lock the user forever.",
	 "Default value set to 0.", &lockout_duration, 0, 0, 10000},
};

/* Registers the twelve settings; only superusers may change them. */
static void
define_settings(void)
{
	int			i;

	DefineCustomStringVariable("credwarden.special_chars",
							   "Special characters defined.",
							   "Default value is \"!@#$%^&*()_+{}|<>?=\".",
							   &password_special_chars, "!@#$%^&*()_+{}|<>?=",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	for (i = 0; i < lengthof(bool_settings); i++)
		DefineCustomBoolVariable(bool_settings[i].name, bool_settings[i].short_desc, NULL,
								 bool_settings[i].var, true, PGC_SUSET, 0, NULL, NULL, NULL);
	for (i = 0; i < lengthof(int_settings); i++)
		DefineCustomIntVariable(int_settings[i].name, int_settings[i].short_desc,
								int_settings[i].long_desc, int_settings[i].var,
								int_settings[i].boot, int_settings[i].min, int_settings[i].max,
								PGC_SUSET, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("credwarden");
}

void
_PG_init(void)
{
	define_settings();

	/*
	 * The locks can only be requested while the server starts; loaded later
	 * the library offers its settings and status only, as on a segment.
	 */
	if (!on_coordinator() || !process_shared_preload_libraries_in_progress)
		return;

	prev_check_password_hook = check_password_hook;
	check_password_hook = check_password;
	prev_object_access_hook = object_access_hook;
	object_access_hook = object_access_hook_authid;
	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = credwarden_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = credwarden_shmem_startup;
	prev_client_auth_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = custom_client_auth_hook;

	RegisterXactCallback(credwarden_xact_callback, NULL);
	RegisterSubXactCallback(credwarden_subxact_callback, NULL);
}

/* ---------------------------------------------------------------------------
 * Administration functions
 * ------------------------------------------------------------------------- */

static void
require_superuser(const char *message)
{
	if (!superuser())
		ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("%s", message)));
}

/* Raises the common file error after releasing the lock held. */
static void
fail_file(LWLock *held, const char *file, const password_check_err *err)
{
	LWLockRelease(held);
	report_file_error(ERROR, file, err);
}

/*
 * now moved back by count units of unit microseconds (forward for a negative
 * count). A shift the 64-bit time value cannot hold is refused: wrapped
 * around it would name an arbitrary time.
 */
static TimestampTz
time_before(TimestampTz now, int64 count, int64 unit)
{
	int64		delta;
	TimestampTz result;

	if (pg_mul_s64_overflow(count, unit, &delta) || pg_sub_s64_overflow(now, delta, &result))
		ereport(ERROR,
				(errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
				 errmsg("timestamp out of range")));
	return result;
}

/* change_expiration_for_user(role, days): the password counts as expired since days. */
Datum
change_expiration_for_user(PG_FUNCTION_ARGS)
{
	char	   *rolename;
	int32		days;
	TimestampTz time;
	Oid			roleid;
	password_check_err err = {0, NULL};

	require_superuser("Must be superuser to run this function");
	require_state_locks();
	rolename = text_to_cstring(PG_GETARG_TEXT_PP(0));
	days = PG_GETARG_INT32(1);
	time = time_before(GetCurrentTimestamp(), days, USECS_PER_DAY);
	roleid = get_role_oid(rolename, false);

	LWLockAcquire(password_expiration_lock, LW_EXCLUSIVE);
	if (!update_password_expiration_json(roleid, time, false, &err))
		fail_file(password_expiration_lock, password_expiration_file, &err);
	LWLockRelease(password_expiration_lock);
	PG_RETURN_VOID();
}

typedef struct TimeEdit
{
	Oid			roleid;
	TimestampTz time;
	const char *remote_host;	/* update_block_list_until */
	int16		btype;
} TimeEdit;

/* Dates the second-to-last history entry of the role at time. */
static EditResult
edit_history_time(json_t *root, void *arg, password_check_err *err)
{
	TimeEdit   *e = arg;
	json_t	   *role = json_object_get(root, role_key(e->roleid).s);
	json_t	   *passwords = json_is_object(role) ? json_object_get(role, "passwords") : NULL;
	json_t	   *entry;

	if (passwords == NULL)
		return EDIT_KEEP;
	if (json_is_array(passwords) && json_array_size(passwords) >= 2)
	{
		entry = json_array_get(passwords, json_array_size(passwords) - 2);
		if (json_is_object(entry) && !put_member(entry, "created_at", json_integer(e->time)))
			return edit_out_of_memory(err);
	}
	return EDIT_WRITE;
}

/* change_user_pass_history(role, days): dates the password before the current one days back. */
Datum
change_user_pass_history(PG_FUNCTION_ARGS)
{
	TimeEdit	e = {0};
	int32		days;
	password_check_err err = {0, NULL};

	require_superuser("Must be superuser to run this function");
	require_state_locks();
	days = PG_GETARG_INT32(1);
	e.time = time_before(GetCurrentTimestamp(), days, USECS_PER_DAY);
	e.roleid = get_role_oid(text_to_cstring(PG_GETARG_TEXT_PP(0)), false);

	LWLockAcquire(password_history_lock, LW_EXCLUSIVE);
	if (!rewrite_json_file(password_history_file, edit_history_time, &e, &err))
		fail_file(password_history_lock, password_history_file, &err);
	LWLockRelease(password_history_lock);
	PG_RETURN_VOID();
}

/*
 * Moves one block entry's end to time: the role's first entry for
 * BLOCK_BY_ROLE, else the first entry with an end, the address and the type.
 */
static EditResult
edit_block_until(json_t *root, void *arg, password_check_err *err)
{
	TimeEdit   *e = arg;
	json_t	   *role = json_object_get(root, role_key(e->roleid).s);
	json_t	   *clients = json_is_object(role) ? json_object_get(role, "clients") : NULL;
	json_t	   *target = NULL;
	size_t		i;
	json_t	   *c;

	if (!json_is_array(clients) || json_array_size(clients) == 0)
		return EDIT_KEEP;
	if (e->btype == BLOCK_BY_ROLE)
		target = json_array_get(clients, 0);
	else
	{
		json_array_foreach(clients, i, c)
		{
			json_t	   *ip = json_object_get(c, "ip");
			json_t	   *type = json_object_get(c, "type");

			if (json_object_get(c, "until") != NULL &&
				json_is_string(ip) && strcmp(json_string_value(ip), e->remote_host) == 0 &&
				json_is_integer(type) && json_integer_value(type) == e->btype)
			{
				target = c;
				break;
			}
		}
	}
	if (json_is_object(target) && !put_member(target, "until", json_integer(e->time)))
		return edit_out_of_memory(err);
	return EDIT_WRITE;
}

/* Moves every failure event of the role to time. */
static EditResult
edit_events_time(json_t *root, void *arg, password_check_err *err)
{
	TimeEdit   *e = arg;
	json_t	   *role = json_object_get(root, role_key(e->roleid).s);
	json_t	   *events = json_is_object(role) ? json_object_get(role, "events") : NULL;
	size_t		i;
	json_t	   *ev;

	if (!json_is_array(events) || json_array_size(events) == 0)
		return EDIT_KEEP;
	json_array_foreach(events, i, ev)
	{
		if (json_is_object(ev) && !put_member(ev, "ts", json_integer(e->time)))
			return edit_out_of_memory(err);
	}
	return EDIT_WRITE;
}

/* change_block_until_for_user(role, address, type, minutes): ends a block and ages the failures. */
Datum
change_block_until_for_user(PG_FUNCTION_ARGS)
{
	TimeEdit	e = {0};
	int32		minutes;
	password_check_err err = {0, NULL};

	require_superuser("Must be superuser to run this function");
	require_state_locks();
	e.remote_host = text_to_cstring(PG_GETARG_TEXT_PP(1));
	e.btype = PG_GETARG_INT16(2);
	minutes = PG_GETARG_INT32(3);
	e.time = time_before(GetCurrentTimestamp(), minutes, USECS_PER_MINUTE);
	e.roleid = get_role_oid(text_to_cstring(PG_GETARG_TEXT_PP(0)), false);

	LWLockAcquire(login_block_lock, LW_EXCLUSIVE);
	if (!rewrite_json_file(block_list_file, edit_block_until, &e, &err))
		fail_file(login_block_lock, block_list_file, &err);
	if (!rewrite_json_file(login_events_file, edit_events_time, &e, &err))
		fail_file(login_block_lock, login_events_file, &err);
	LWLockRelease(login_block_lock);
	PG_RETURN_VOID();
}

/* The set-returning conditions, checked in order, then the materialized result. */
static void
init_materialized_result(FunctionCallInfo fcinfo, const char *fname)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	if (rsinfo == NULL || !IsA(rsinfo, ReturnSetInfo))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("%s called in context that cannot accept a set", fname)));
	if (!(rsinfo->allowedModes & SFRM_Materialize))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("materialize mode required, but it is not allowed in this context")));
	InitMaterializedSRF(fcinfo, 0);
}

static bool
is_restriction_type(const char *s)
{
	int			i;

	for (i = 0; i < lengthof(restriction_types); i++)
		if (strcmp(s, restriction_types[i]) == 0)
			return true;
	return false;
}

/* One row per (role, list) pair of the exception list matching the filters. */
static void
show_allowlist_tuplestore(ReturnSetInfo *rsinfo, Oid roleid, const char *type)
{
	password_check_err err = {0, NULL};
	json_t	   *root;
	const char *key;
	json_t	   *arr;

	LWLockAcquire(password_allowlist_lock, LW_EXCLUSIVE);
	root = open_allowlist_file(&err);
	if (root == NULL)
		fail_file(password_allowlist_lock, password_allowlist_file, &err);
	json_object_foreach(root, key, arr)
	{
		size_t		i;
		json_t	   *e;

		if (type[0] != '\0' && strcmp(key, type) != 0)
			continue;
		if (!json_is_array(arr))
			continue;
		json_array_foreach(arr, i, e)
		{
			Oid			id = (Oid) cw_json_int_or_zero(e);
			Datum		values[3];
			bool		nulls[3] = {false, false, false};
			char	   *name;

			if (OidIsValid(roleid) && !(json_is_integer(e) && json_integer_value(e) == (json_int_t) roleid))
				continue;
			name = OidIsValid(id) ? GetUserNameFromId(id, true) : NULL;
			values[0] = ObjectIdGetDatum(id);
			values[1] = CStringGetTextDatum(name ? name : "");
			values[2] = CStringGetTextDatum(key);
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}
	json_decref(root);
	LWLockRelease(password_allowlist_lock);
}

/* manage_exception_list(action, role, type): add, remove or show exceptions. */
Datum
manage_exception_list(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *action;
	char	   *rolename;
	char	   *type;
	Oid			roleid = InvalidOid;
	int			i;

	require_superuser("Must be superuser to manage exception list");
	init_materialized_result(fcinfo, "manage_exception_list function");
	require_state_locks();

	rolename = text_to_cstring(PG_GETARG_TEXT_PP(1));
	type = text_to_cstring(PG_GETARG_TEXT_PP(2));
	if (type[0] != '\0' && !is_restriction_type(type))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("The specified value for restriction_type: '%s' is not found", type)));
	action = text_to_cstring(PG_GETARG_TEXT_PP(0));
	if (rolename[0] != '\0')
		roleid = get_role_oid(rolename, false);
	else if (strcmp(action, "show") != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("rolename='' is only supported for 'show' action")));

	if (strcmp(action, "add") == 0 || strcmp(action, "remove") == 0)
	{
		bool		add = action[0] == 'a';

		for (i = 0; i < lengthof(restriction_types); i++)
		{
			const char *t = restriction_types[i];

			if (type[0] != '\0' && strcmp(type, t) != 0)
				continue;
			if (add)
				add_to_allowlist_user(roleid, t);
			else
				remove_from_allowlist_user(roleid, t);
		}
	}
	else if (strcmp(action, "show") == 0)
		show_allowlist_tuplestore(rsinfo, roleid, type);
	else
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("Available values for action are add/remove/show")));
	return (Datum) 0;
}

/* unblock_account(role): lifts the role's blocks and forgets its failures. */
Datum
unblock_account(PG_FUNCTION_ARGS)
{
	char	   *rolename;
	Oid			roleid;
	password_check_err err = {0, NULL};

	require_superuser("Must be superuser to unblock account");
	rolename = text_to_cstring(PG_GETARG_TEXT_PP(0));
	if (rolename[0] == '\0')
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("Account name must be specified to unblock account")));
	require_state_locks();
	roleid = get_role_oid(rolename, false);

	LWLockAcquire(login_block_lock, LW_EXCLUSIVE);
	if (!unblock_user(roleid, NULL, BLOCK_BY_ROLE, &err))
		fail_file(login_block_lock, block_list_file, &err);
	if (!delete_failed_login_events(roleid, NULL, true, &err))
		fail_file(login_block_lock, login_events_file, &err);
	LWLockRelease(login_block_lock);
	PG_RETURN_VOID();
}

static void
status_tuplestore(ReturnSetInfo *rsinfo, const char *name, const char *value)
{
	Datum		values[2];
	bool		nulls[2] = {false, false};

	values[0] = CStringGetTextDatum(name);
	values[1] = CStringGetTextDatum(value);
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

/* status(): the current settings as (name, value) rows. */
Datum
status(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	int			i;

	require_superuser("Must be superuser to show status");
	init_materialized_result(fcinfo, "status valued function");

	/* Rows are named after the settings without their prefix, in registration order. */
	status_tuplestore(rsinfo, "special_chars", password_special_chars ? password_special_chars : "");
	for (i = 0; i < lengthof(bool_settings); i++)
		status_tuplestore(rsinfo, bool_settings[i].name + strlen(SETTING_PREFIX),
						  *bool_settings[i].var ? "t" : "f");
	for (i = 0; i < lengthof(int_settings); i++)
	{
		char		buf[16];

		snprintf(buf, sizeof(buf), "%d", *int_settings[i].var);
		status_tuplestore(rsinfo, int_settings[i].name + strlen(SETTING_PREFIX), buf);
	}
	return (Datum) 0;
}
