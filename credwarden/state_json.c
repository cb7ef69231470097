#include "state_json.h"

#include <stdio.h>

json_t *
cw_state_parse(const char *data, size_t len, cw_parse_result *result, char *errbuf, size_t errlen)
{
	json_error_t jerr;

	/*
	 * A key named twice in one object is refused: the library would keep
	 * only its last member, so the policy would read another entry than the
	 * first, and the next rewrite would silently drop the other one.
	 */
	json_t	   *root = json_loadb(data, len, JSON_REJECT_DUPLICATES, &jerr);

	if (root == NULL)
	{
		*result = CW_PARSE_SYNTAX;
		if (json_error_code(&jerr) == json_error_duplicate_key)
			snprintf(errbuf, errlen,
					 "%s at line %d, column %d: a key may appear only once in an object, "
					 "since reading would take one of its members and drop the other",
					 jerr.text, jerr.line, jerr.column);
		else
			snprintf(errbuf, errlen, "%s at line %d, column %d", jerr.text, jerr.line, jerr.column);
		return NULL;
	}
	if (!json_is_object(root))
	{
		json_decref(root);
		*result = CW_PARSE_NOT_OBJECT;
		return NULL;
	}
	*result = CW_PARSE_OK;
	return root;
}

int64_t
cw_json_int_or_zero(const json_t *v)
{
	return json_is_integer(v) ? (int64_t) json_integer_value(v) : 0;
}

int
cw_find_role_in_array(const json_t *arr, uint32_t roleid)
{
	size_t		i;
	json_t	   *v;

	json_array_foreach(arr, i, v)
	{
		if (json_is_integer(v) && json_integer_value(v) == (json_int_t) roleid)
			return (int) i;
	}
	return -1;
}

/* The array under member of the role's object, or NULL. */
static json_t *
role_array(const json_t *root, const char *role, const char *member)
{
	json_t	   *r = json_object_get(root, role);
	json_t	   *a = json_is_object(r) ? json_object_get(r, member) : NULL;

	return json_is_array(a) ? a : NULL;
}

bool
cw_role_is_blocked(const json_t *root, const char *role, int64_t now)
{
	json_t	   *clients = role_array(root, role, "clients");
	size_t		i;
	json_t	   *entry;

	json_array_foreach(clients, i, entry)
	{
		json_t	   *until;

		if (!json_is_object(entry) || json_object_size(entry) == 0)
			return true;
		until = json_object_get(entry, "until");
		if (until == NULL || cw_json_int_or_zero(until) > now)
			return true;
	}
	return false;
}

int
cw_count_recent_events(const json_t *root, const char *role, int64_t now, int64_t window, int limit)
{
	json_t	   *events = role_array(root, role, "events");
	size_t		i;
	json_t	   *e;
	int			count = 0;

	json_array_foreach(events, i, e)
	{
		int64_t		age;
		bool		outside;

		if (window <= 0)
			outside = false;
		else if (__builtin_sub_overflow(now, cw_json_int_or_zero(json_object_get(e, "ts")), &age))
			outside = cw_json_int_or_zero(json_object_get(e, "ts")) < 0;	/* far in the past */
		else
			outside = age >= window;
		if (!outside)
			count++;
		if (count >= limit)
			break;
	}
	return count;
}
