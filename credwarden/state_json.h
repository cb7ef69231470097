/*
 * The reading side of credwarden's state files: a file's bytes to its root
 * object, and the lookups in the files' layouts. Free of the server's
 * interfaces, so that the same code can be fed any bytes outside a server.
 *
 * Layouts (role keys are role ids in decimal):
 *   history     {"<role>": {"passwords": [{"password": s, "created_at": i}]}}
 *   block list  {"<role>": {"clients": [{"ts": i, "ip": s, "type": i, "until": i}]}}
 *   login events {"<role>": {"events": [{"ts": i, "ip": s}]}}
 *   allowlist   {"<rule>": [<role id>, ...]}
 * Members of the wrong type read as missing; times count only as integers.
 */
#ifndef CREDWARDEN_STATE_JSON_H
#define CREDWARDEN_STATE_JSON_H

#include <jansson.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum cw_parse_result
{
	CW_PARSE_OK,
	CW_PARSE_SYNTAX,			/* not JSON; errbuf says where */
	CW_PARSE_NOT_OBJECT			/* JSON, but the root is no object */
} cw_parse_result;

/*
 * Parses a state file's bytes. Returns the root object (the caller releases
 * it with json_decref), or NULL with *result telling why and, for a syntax
 * error, "<text> at line L, column C" in errbuf. A key that appears twice in
 * one object is a syntax error.
 */
extern json_t *cw_state_parse(const char *data, size_t len, cw_parse_result *result,
							  char *errbuf, size_t errlen);

/* The value of an integer member, 0 for anything else. */
extern int64_t cw_json_int_or_zero(const json_t *v);

/* Index of the first integer element of arr equal to roleid, or -1. */
extern int	cw_find_role_in_array(const json_t *arr, uint32_t roleid);

/*
 * Whether one of the role's block entries is in force at now: an entry that
 * is not an object, is empty, has no "until" or one after now.
 */
extern bool cw_role_is_blocked(const json_t *root, const char *role, int64_t now);

/*
 * The role's login events inside the window before now (all of them when
 * window <= 0), counted up to limit. Times far apart count by their true
 * difference, never a wrapped one.
 */
extern int	cw_count_recent_events(const json_t *root, const char *role, int64_t now,
								   int64_t window, int limit);

#endif
