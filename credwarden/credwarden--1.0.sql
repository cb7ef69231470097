-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION credwarden" to load this file. \quit

-- Administration of the password policy; every function checks that the
-- caller is a superuser and works on the state of the instance it runs in.

-- The role's password counts as expired since the given number of days.
CREATE FUNCTION change_expiration_for_user(rolename text, days integer) RETURNS void
AS 'MODULE_PATHNAME', 'change_expiration_for_user'
LANGUAGE C STRICT VOLATILE;

-- Dates the password before the role's current one the given number of days back.
CREATE FUNCTION change_user_pass_history(rolename text, days integer) RETURNS void
AS 'MODULE_PATHNAME', 'change_user_pass_history'
LANGUAGE C STRICT VOLATILE;

-- Ends a block and ages the role's failed logins by the given minutes.
-- block_type 2 selects the role's first block entry; 1 the entry of client_addr.
CREATE FUNCTION change_block_until_for_user(rolename text, client_addr text,
                                            block_type smallint, minutes integer) RETURNS void
AS 'MODULE_PATHNAME', 'change_block_until_for_user'
LANGUAGE C STRICT VOLATILE;

-- add, remove or show exceptions; an empty restriction_type means all four
-- lists, an empty rolename (show only) all roles.
CREATE FUNCTION manage_exception_list(action text, rolename text, restriction_type text DEFAULT '')
RETURNS TABLE (roleid oid, rolename text, restriction_type text)
AS 'MODULE_PATHNAME', 'manage_exception_list'
LANGUAGE C STRICT VOLATILE;

-- Lifts the role's blocks and forgets its failed logins.
CREATE FUNCTION unblock_account(rolename text) RETURNS void
AS 'MODULE_PATHNAME', 'unblock_account'
LANGUAGE C STRICT VOLATILE;

-- The current policy settings.
CREATE FUNCTION status() RETURNS TABLE (name text, value text)
AS 'MODULE_PATHNAME', 'status'
LANGUAGE C STRICT STABLE;

