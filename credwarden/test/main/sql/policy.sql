-- Settings, password strength, reuse history, expiry at creation, role
-- removal, the administration functions and the state files.

-- Nothing has been written yet: no state directory.
SELECT pg_stat_file('qv_extensions/credwarden', true) IS NULL AS no_state_dir;

SELECT * FROM status();
SET credwarden.password_reuse_history = 24;
SET credwarden.password_reuse_history = 25;
RESET credwarden.password_reuse_history;
SET credwarden.no_such_setting = 1;

-- A role without a password records nothing.
CREATE ROLE cw_plain;
SELECT pg_stat_file('qv_extensions/credwarden', true) IS NULL AS no_state_dir;

-- Only superusers change settings and call the functions.
GRANT USAGE ON SCHEMA credwarden TO cw_plain;
SET ROLE cw_plain;
SET credwarden.minimum_length = 4;
SELECT try('SELECT count(*) FROM status()') AS status,
       try('SELECT count(*) FROM manage_exception_list(''show'', '''', '''')') AS manage,
       try($$SELECT unblock_account('cw_plain')$$) AS unblock;
SELECT try($$SELECT change_expiration_for_user('cw_plain', 1)$$) AS expiration,
       try($$SELECT change_user_pass_history('cw_plain', 1)$$) AS history,
       try($$SELECT change_block_until_for_user('cw_plain', '', 2::int2, 1)$$) AS block;
RESET ROLE;

-- Strength rules with the default settings (8 to 15 bytes, all four classes).
SELECT pw, pw_check('cw_u', pw) AS result
FROM (VALUES ('Abcdef1!'), ('Abcde1!'), ('Abcdefghijk1!xy'), ('Abcdefghijk1!xyz'),
             ('Acw_u1!xy'), ('ACW_U1!xy'), ('Abc def1!'), (E'Abcd\u00e9f1!'), ('Abcdef1~'),
             ('ABCDEFG!'), ('abcdefg1'), ('abcdefgh'), ('12345678'), ('!!!!!!!!'))
  AS t(pw);

-- The special characters are the listed ones, required or not.
SET credwarden.restrict_special = off;
SELECT pw, pw_check('cw_u', pw) AS result FROM (VALUES ('Abcdefg1'), ('Abc defg1')) AS t(pw);
RESET credwarden.restrict_special;
SET credwarden.special_chars = ' ~';
SELECT pw, pw_check('cw_u', pw) AS result FROM (VALUES ('Abc def1'), ('Abcdef1~'), ('Abcdef1!')) AS t(pw);
RESET credwarden.special_chars;
SET credwarden.restrict_lower = off;
SET credwarden.restrict_upper = off;
SET credwarden.restrict_numbers = off;
SELECT pw_check('cw_u', '!!!!!!!!') AS only_special;
RESET credwarden.restrict_lower;
RESET credwarden.restrict_upper;
RESET credwarden.restrict_numbers;
-- Minimum above maximum: every plain password fails one length rule.
SET credwarden.minimum_length = 10;
SET credwarden.maximum_length = 9;
SELECT pw, pw_check('cw_u', pw) AS result FROM (VALUES ('Abcdefg1!'), ('Abcdefgh1!')) AS t(pw);
RESET credwarden.minimum_length;
RESET credwarden.maximum_length;

-- A refused statement is not logged with its password.
CREATE ROLE cw_weak PASSWORD 'weakpass';

-- Passwords sent encrypted: MD5 is checked against the user name only, SCRAM is refused.
SELECT pw_check('cw_u', 'md5' || md5('weak' || 'cw_u')) AS md5_other,
       pw_check('cw_u', 'md5' || md5('cw_u' || 'cw_u')) AS md5_of_name;
CREATE ROLE cw_scram PASSWORD 'Scram1!pw';
SELECT pw_check('cw_u', rolpassword) AS scram FROM pg_authid WHERE rolname = 'cw_scram';
DROP ROLE cw_scram;

-- A role created and dropped leaves an empty history; the directory and
-- files are private to the server's user.
SELECT state('qv_password_history.json');
SELECT * FROM sh('stat -c "%a %n" qv_extensions/credwarden qv_extensions/credwarden/*');

-- Reuse of the last 3 passwords.
SET credwarden.password_reuse_history = 3;
CREATE ROLE cw_h PASSWORD 'First1!pw';
ALTER ROLE cw_h PASSWORD 'Second2!pw';
ALTER ROLE cw_h PASSWORD 'Third3!pw';
SELECT pw, try(format('ALTER ROLE cw_h PASSWORD %L', pw)) AS result
FROM (VALUES ('Third3!pw'), ('Second2!pw'), ('First1!pw')) AS t(pw);
ALTER ROLE cw_h PASSWORD 'Fourth4!pw';
ALTER ROLE cw_h PASSWORD 'First1!pw';
SELECT state('qv_password_history.json');

-- History changes follow the transaction: a rolled-back change is not
-- recorded, a change earlier in the same transaction counts at once.
BEGIN;
ALTER ROLE cw_h PASSWORD 'Fifth5!pw';
SELECT try($$ALTER ROLE cw_h PASSWORD 'Fifth5!pw'$$) AS same_transaction;
ROLLBACK;
BEGIN;
SAVEPOINT s;
ALTER ROLE cw_h PASSWORD 'Sixth6!pw';
ROLLBACK TO SAVEPOINT s;
ALTER ROLE cw_h PASSWORD 'Seventh7!pw';
COMMIT;
SELECT jsonb_array_length(state_json('qv_password_history.json') -> rkey('cw_h') -> 'passwords') AS entries;
SELECT pw, try(format('ALTER ROLE cw_h PASSWORD %L', pw)) AS result
FROM (VALUES ('Seventh7!pw'), ('Fifth5!pw')) AS t(pw);

-- An exempt role may reuse.
SELECT * FROM manage_exception_list('add', 'cw_h', 'password_reuse_history');
SELECT try($$ALTER ROLE cw_h PASSWORD 'Fifth5!pw'$$) AS exempt;
SELECT * FROM manage_exception_list('remove', 'cw_h', 'password_reuse_history');
RESET credwarden.password_reuse_history;

-- Reuse within 1 day, and the administrator moving a password back in time.
SET credwarden.password_reuse_days = 1;
CREATE ROLE cw_d PASSWORD 'Alpha1!pw';
SELECT change_user_pass_history('cw_d', 5);
SELECT (state_json('qv_password_history.json') -> rkey('cw_d') -> 'passwords' -> 0 ->> 'created_at')::bigint
       > (extract(epoch FROM now() - interval '1 hour') - 946684800) * 1000000 AS single_entry_unchanged;
ALTER ROLE cw_d PASSWORD 'Beta2!pw';
SELECT try($$ALTER ROLE cw_d PASSWORD 'Alpha1!pw'$$) AS within_days;
SELECT change_user_pass_history('cw_d', 2);
SELECT try($$ALTER ROLE cw_d PASSWORD 'Alpha1!pw'$$) AS moved_back;
SELECT try($$ALTER ROLE cw_d PASSWORD 'Beta2!pw'$$) AS still_recent;
SELECT * FROM manage_exception_list('add', 'cw_d', 'password_reuse_days');
SELECT try($$ALTER ROLE cw_d PASSWORD 'Beta2!pw'$$) AS exempt;
SELECT * FROM manage_exception_list('remove', 'cw_d', '');
SELECT change_user_pass_history('cw_plain', 2);
SELECT state_json('qv_password_history.json') ? rkey('cw_plain') AS plain_has_history;
RESET credwarden.password_reuse_days;
-- A shift beyond what a time value holds is refused, not wrapped around.
SELECT try($$SELECT change_user_pass_history('cw_d', -2147483648)$$) AS history_shift,
       try($$SELECT change_expiration_for_user('cw_d', 2147483647)$$) AS expiry_shift;

-- Maximum age: bounds the valid-until time and records the expiry.
SET credwarden.password_max_age = 30;
SELECT regexp_replace(try($$CREATE ROLE cw_e1 PASSWORD 'Expire1!pw' VALID UNTIL 'infinity'$$),
                      'within .* \(', 'within <now + 30 days> (') AS beyond_max_age;
SELECT try(format('CREATE ROLE cw_e1 PASSWORD %L VALID UNTIL %L', 'Expire1!pw', now() + interval '31 days'))
       ~ 'password expiration date must be within' AS in_31_days;
CREATE ROLE cw_e2 PASSWORD 'Expire2!pw';
DO $$ BEGIN EXECUTE format('CREATE ROLE cw_e3 PASSWORD %L VALID UNTIL %L', 'Expire3!pw', now() + interval '10 days'); END $$;
ALTER ROLE cw_h PASSWORD 'Eighth8!pw';
-- (A new role's expiry is counted from its password check, just before creation.)
SELECT r, ((e ->> 'expired_at')::bigint - (e ->> 'created_at')::bigint) / 1000000 BETWEEN 30 * 86400 - 60 AND 30 * 86400
       AS thirty_days
FROM (SELECT r, state_json('qv_password_expiration.json') -> rkey(r) AS e
      FROM unnest(ARRAY['cw_e2', 'cw_h']) AS r) AS t;
SELECT ((e ->> 'expired_at')::bigint - (e ->> 'created_at')::bigint) / 60000000 BETWEEN 14398 AND 14400 AS ten_days
FROM (SELECT state_json('qv_password_expiration.json') -> rkey('cw_e3') AS e) AS t;
SELECT state('qv_password_expiration.json');
-- The administrator moves an expiry, never beyond now + the maximum age.
SET credwarden.password_max_age = 2;
SELECT change_expiration_for_user('cw_e2', -5);
SELECT (e ->> 'expired_at')::bigint - (e ->> 'created_at')::bigint AS lifetime_us
FROM (SELECT state_json('qv_password_expiration.json') -> rkey('cw_e2') AS e) AS t;
-- Without a maximum age nothing is bounded or recorded.
SET credwarden.password_max_age = 0;
CREATE ROLE cw_e4 PASSWORD 'Expire4!pw' VALID UNTIL 'infinity';
SELECT state_json('qv_password_expiration.json') ? rkey('cw_e4') AS e4_has_expiry;
RESET credwarden.password_max_age;

-- The exception list.
SELECT * FROM manage_exception_list('add', 'cw_e2', '');
-- Adding a listed role or removing an unlisted one leaves the file as it is
-- (a rewrite would replace the file, and with it its inode).
SELECT * FROM sh('stat -c %i qv_extensions/credwarden/qv_password_allowlist.json') AS inode \gset
SELECT * FROM manage_exception_list('add', 'cw_e2', '');
SELECT * FROM manage_exception_list('remove', 'cw_plain', '');
SELECT (SELECT * FROM sh('stat -c %i qv_extensions/credwarden/qv_password_allowlist.json')) = :'inode' AS untouched;
SELECT * FROM manage_exception_list('add', 'cw_h', 'password_max_age');
SELECT roleid::regrole, rolename, restriction_type FROM manage_exception_list('show', '', '');
SELECT roleid::regrole, rolename, restriction_type FROM manage_exception_list('show', 'cw_h', '');
SELECT roleid::regrole, rolename, restriction_type FROM manage_exception_list('show', '', 'password_max_age');
SELECT state('qv_password_allowlist.json');
SELECT try($$SELECT count(*) FROM manage_exception_list('ADD', 'cw_h', '')$$) AS bad_action,
       try($$SELECT count(*) FROM manage_exception_list('add', '', '')$$) AS no_role,
       try($$SELECT count(*) FROM manage_exception_list('add', 'cw_h', 'bogus')$$) AS bad_type;
SELECT try($$SELECT count(*) FROM manage_exception_list('show', 'nobody', '')$$) AS missing_role,
       try($$SELECT unblock_account('')$$) AS unblock_nobody,
       try($$SELECT change_expiration_for_user('nobody', 1)$$) AS expire_nobody;

-- Dropping a role removes it from every file; a rolled-back drop keeps it all.
BEGIN;
DROP ROLE cw_h;
ROLLBACK;
SELECT state_json(f) ? rkey('cw_h') AS kept, f
FROM unnest(ARRAY['qv_password_history.json', 'qv_password_expiration.json']) AS f;
SELECT count(*) AS kept_exceptions FROM manage_exception_list('show', 'cw_h', '');
DROP ROLE cw_h;
SELECT count(*) AS history_roles FROM jsonb_object_keys(state_json('qv_password_history.json'));
SELECT state('qv_password_expiration.json');
SELECT state('qv_password_allowlist.json');

-- A role whose id is listed but no longer exists shows an empty name.
SELECT put_state('qv_password_allowlist.json', '{"password_reuse_days": [4000000000, "x", 1]}');
SELECT roleid::regrole, rolename, restriction_type FROM manage_exception_list('show', '', '');

-- Damaged files are reported and left as they are.
SELECT put_state('qv_password_allowlist.json', '{"password_max_age": [');
SELECT try($$SELECT count(*) FROM manage_exception_list('show', '', '')$$) AS truncated;
SELECT * FROM manage_exception_list('add', 'cw_d', 'password_max_age');
SELECT pg_read_file('qv_extensions/credwarden/qv_password_allowlist.json') AS unchanged;
SELECT put_state('qv_password_allowlist.json', '   ');
SELECT try($$SELECT count(*) FROM manage_exception_list('show', '', '')$$) AS whitespace;
-- A key named twice: neither member is taken, and an addition under it
-- neither loses the first member nor rewrites the file.
SELECT put_state('qv_password_allowlist.json',
                 format('{"password_max_age": [%s], "password_max_age": []}', rkey('cw_d')));
SELECT try($$SELECT count(*) FROM manage_exception_list('show', '', '')$$) AS duplicate_key;
SELECT * FROM manage_exception_list('add', 'cw_e2', 'password_max_age');
SELECT state('qv_password_allowlist.json') AS unchanged;
SELECT put_state('qv_password_allowlist.json', '[1, 2]');
SELECT try($$SELECT count(*) FROM manage_exception_list('show', '', '')$$) AS not_an_object;
-- With a damaged exception list a drop removes history and expiry, then stops.
SET credwarden.password_reuse_history = 2;
ALTER ROLE cw_e2 PASSWORD 'Other9!pw';
RESET credwarden.password_reuse_history;
SELECT rkey('cw_e2') AS e2_key \gset
DROP ROLE cw_e2;
SELECT state_json(f) ? :'e2_key' AS kept, f
FROM unnest(ARRAY['qv_password_history.json', 'qv_password_expiration.json']) AS f;
SELECT pg_read_file('qv_extensions/credwarden/qv_password_allowlist.json') AS still_damaged;
SELECT put_state('qv_password_allowlist.json', '{}');

-- A file that exists but cannot be read is never replaced. Its warning does
-- not log the statement, which holds the password, even where warnings would.
SELECT md5(pg_read_file('qv_extensions/credwarden/qv_password_history.json')) AS before \gset
SELECT * FROM sh('chmod 000 qv_extensions/credwarden/qv_password_history.json');
SET log_min_error_statement = warning;
ALTER ROLE cw_d PASSWORD 'Gamma3!pw';
RESET log_min_error_statement;
SELECT try($$SELECT change_user_pass_history('cw_d', 1)$$) AS unreadable;
SELECT * FROM sh('chmod 600 qv_extensions/credwarden/qv_password_history.json');
SELECT md5(pg_read_file('qv_extensions/credwarden/qv_password_history.json')) = :'before' AS unchanged;
SELECT * FROM sh('ls qv_extensions/credwarden');

-- A utility-mode session applies no rule and records nothing.
SELECT dblink_connect('util', format('dbname=%s options=''-c qv_role=utility''', current_database()));
SELECT * FROM dblink('util', 'SHOW qv_role') AS t(qv_role text);
SELECT dblink_exec('util', 'SET credwarden.password_reuse_history = 3');
SELECT dblink_exec('util', $$CREATE ROLE cw_util PASSWORD 'weak'$$);
SELECT dblink_exec('util', $$ALTER ROLE cw_util PASSWORD 'weak'$$);
SELECT state_json('qv_password_history.json') ? rkey('cw_util') AS util_recorded;
CREATE ROLE cw_util2 PASSWORD 'Util2!pwd';
SELECT rkey('cw_util2') AS util2_key \gset
SELECT dblink_exec('util', 'DROP ROLE cw_util2');
SELECT state_json('qv_password_history.json') ? :'util2_key' AS kept_after_utility_drop;
SELECT dblink_disconnect('util');

-- A creation that fails after its password check records nothing; the next
-- creation without a password in the session notices the stale check.
CREATE ROLE cw_tx PASSWORD 'Good1!pwd' IN ROLE no_such_role;
CREATE ROLE cw_tx2;
SELECT state_json('qv_password_history.json') ? rkey('cw_tx2') AS tx2_recorded;
DROP ROLE cw_tx2;

-- Role changes cannot be prepared: their state would have nothing to follow.
BEGIN;
ALTER ROLE cw_d PASSWORD 'Delta4!pw';
PREPARE TRANSACTION 'cw_prepared';
