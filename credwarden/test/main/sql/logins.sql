-- Failed password logins, blocking, expiry at login and exemptions, seen
-- through real connections. New connections take the policy settings from
-- the server configuration (credwarden.conf, ALTER SYSTEM).
SELECT name, setting FROM pg_settings
WHERE name IN ('credwarden.password_login_attempts', 'credwarden.lockout_duration') ORDER BY name;

-- Replaces the role's block entries with the given one, then logs in correctly.
CREATE FUNCTION login_with_block(role text, pw text, entry text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  PERFORM put_state('qv_block_list.json', format('{"%s": {"clients": [%s]}}', rkey(role), entry));
  RETURN login(role, pw);
END $$;

CREATE ROLE cw_login LOGIN PASSWORD 'Login1!pw';
SELECT login('cw_login', 'Login1!pw') AS right_password;
SELECT n, login('cw_login', 'Wrong1!pw') AS wrong_password FROM generate_series(1, 3) AS n;
SELECT login('cw_login', 'Login1!pw') AS blocked;
SELECT login('cw_login', 'Wrong1!pw') AS blocked_wrong_password;
SELECT state('qv_failed_login_events.json');
SELECT state('qv_block_list.json');
SELECT ((b ->> 'until')::bigint - (b ->> 'ts')::bigint) / 1000000 BETWEEN 299 AND 301 AS five_minutes
FROM (SELECT state_json('qv_block_list.json') -> rkey('cw_login') -> 'clients' -> 0 AS b) AS t;

-- A rolled-back drop keeps the block.
BEGIN;
DROP ROLE cw_login;
ROLLBACK;
SELECT login('cw_login', 'Login1!pw') AS still_blocked;

-- The block ends with its time (moved 6 minutes back); the next success clears the record.
SELECT change_block_until_for_user('cw_login', '', 2::int2, 6);
SELECT login('cw_login', 'Login1!pw') AS after_block_time;
SELECT state_json(f) ? rkey('cw_login') AS has_entry, f
FROM unnest(ARRAY['qv_failed_login_events.json', 'qv_block_list.json']) AS f;

-- Block entries as an administrator may find them: ended, without end, damaged.
SELECT entry, login_with_block('cw_login', 'Login1!pw', entry) AS result
FROM (VALUES ('{"ts": 1, "type": 2, "until": 2}'), ('{"ts": 1, "type": 2}'), ('{}'), ('[]'), ('"x"'),
             ('{"ts": 1, "until": "9999999999999999"}'), ('{"ts": 1, "until": 999999999999999999}'))
  AS t(entry);
SELECT put_state('qv_block_list.json', '{}');

-- Lifted by the administrator.
SELECT n, login('cw_login', 'Wrong1!pw') AS wrong_password FROM generate_series(1, 3) AS n;
SELECT login('cw_login', 'Login1!pw') AS blocked;
SELECT unblock_account('cw_login');
SELECT login('cw_login', 'Login1!pw') AS unblocked;

-- Failures further apart than the lockout window never reach the limit; a
-- role without block entries keeps its (empty) block list as it is.
SELECT n, login('cw_login', 'Wrong1!pw') AS wrong_password FROM generate_series(1, 2) AS n;
SELECT md5(pg_read_file('qv_extensions/credwarden/qv_block_list.json')) AS blocks_before \gset
SELECT change_block_until_for_user('cw_login', '', 2::int2, 6);
SELECT md5(pg_read_file('qv_extensions/credwarden/qv_block_list.json')) = :'blocks_before' AS blocks_unchanged;
SELECT login('cw_login', 'Wrong1!pw') AS third_failure_late;
SELECT login('cw_login', 'Login1!pw') AS not_blocked;

-- With lockout duration 0 a block has no end of its own.
ALTER SYSTEM SET credwarden.lockout_duration = 0;
SELECT pg_reload_conf();
SELECT wait_setting('credwarden.lockout_duration', '0');
SELECT n, login('cw_login', 'Wrong1!pw') AS wrong_password FROM generate_series(1, 3) AS n;
SELECT state('qv_block_list.json');
SELECT login('cw_login', 'Login1!pw') AS blocked_without_end;
SELECT change_block_until_for_user('cw_login', '', 2::int2, 1);
SELECT login('cw_login', 'Login1!pw') AS ended_by_administrator;
ALTER SYSTEM RESET credwarden.lockout_duration;
SELECT pg_reload_conf();
SELECT wait_setting('credwarden.lockout_duration', '5');

-- MD5 and clear-text password logins are counted too.
CREATE ROLE cw_md5 LOGIN IN ROLE md5_login;
SET password_encryption = md5;
ALTER ROLE cw_md5 PASSWORD 'Md5pass1!';
RESET password_encryption;
CREATE ROLE cw_clear LOGIN IN ROLE password_login PASSWORD 'Clear1!pw';
SELECT r, login(r, 'Wrong1!pw') AS first, login(r, 'Wrong1!pw') AS second, login(r, 'Wrong1!pw') AS third,
       login(r, p) AS right_password
FROM (VALUES ('cw_md5', 'Md5pass1!'), ('cw_clear', 'Clear1!pw')) AS t(r, p);

-- Dropping a role removes its events and blocks.
DROP ROLE cw_md5;
SELECT count(*) AS blocked_roles FROM jsonb_object_keys(state_json('qv_block_list.json'));
SELECT unblock_account('cw_clear');

-- Exempt, trusted and unknown roles leave the files alone.
CREATE ROLE cw_free LOGIN PASSWORD 'Free1!pw';
SELECT * FROM manage_exception_list('add', 'cw_free', 'password_login_attempts');
SELECT login_with_block('cw_free', 'Free1!pw', '{"ts": 1}') AS exempt_despite_block;
SELECT n, login('cw_free', 'Wrong1!pw') AS wrong_password FROM generate_series(1, 4) AS n;
CREATE ROLE cw_trusted LOGIN IN ROLE trust_login PASSWORD 'Trust1!pw';
SELECT login_with_block('cw_trusted', 'anything', '{"ts": 1}') AS trusted_despite_block;
SELECT put_state('qv_block_list.json', '{}');
SELECT login('cw_nobody', 'Wrong1!pw') AS unknown_role;
SELECT state('qv_failed_login_events.json');
SELECT state('qv_block_list.json');

-- A damaged block list lets attempts through with a warning and records nothing.
SELECT put_state('qv_block_list.json', '{"broken": ');
SELECT login('cw_login', 'Wrong1!pw') AS damaged_wrong, login('cw_login', 'Login1!pw') AS damaged_right;
SELECT state('qv_failed_login_events.json');
SELECT pg_read_file('qv_extensions/credwarden/qv_block_list.json') AS unchanged;
SELECT put_state('qv_block_list.json', '{}');

-- Expiry at login: only a correct password learns that it has expired.
ALTER SYSTEM SET credwarden.password_max_age = 30;
SELECT pg_reload_conf();
SELECT wait_setting('credwarden.password_max_age', '30');
CREATE ROLE cw_exp LOGIN PASSWORD 'Expire5!pw';
SELECT login('cw_exp', 'Expire5!pw') AS fresh, login('cw_login', 'Login1!pw') AS no_expiry_entry;
SELECT change_expiration_for_user('cw_exp', 1);
SELECT login('cw_exp', 'Expire5!pw') AS expired, login('cw_exp', 'Wrong1!pw') AS expired_wrong_password;
SELECT * FROM manage_exception_list('add', 'cw_exp', 'password_max_age');
SELECT login('cw_exp', 'Expire5!pw') AS exempt;
SELECT * FROM manage_exception_list('remove', 'cw_exp', 'password_max_age');
SELECT put_state('qv_password_expiration.json', format('{"%s": {"expired_at": "soon"}}', rkey('cw_exp')));
SELECT login('cw_exp', 'Expire5!pw') AS damaged_entry;
ALTER SYSTEM RESET credwarden.password_max_age;
SELECT pg_reload_conf();
SELECT wait_setting('credwarden.password_max_age', '0');
SELECT login('cw_exp', 'Expire5!pw') AS expiry_off;

-- Neither refused passwords nor failed logins reached the server log with their password.
SELECT count(*) AS passwords_in_log
FROM regexp_matches(pg_read_file('../../log/postmaster.log'), 'weakpass|Gamma3!pw|Login1!pw|Wrong1!pw|Expire5!pw|Md5pass1!|"password"', 'g');
