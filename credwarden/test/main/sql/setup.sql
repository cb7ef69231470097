-- Helpers shared by the credwarden tests.
CREATE EXTENSION credwarden;
CREATE EXTENSION dblink;
DO $$ BEGIN
  EXECUTE format('ALTER DATABASE %I SET search_path = public, credwarden', current_database());
END $$;

-- Runs a statement and shows its result, 'ok', or its SQLSTATE and message.
CREATE FUNCTION try(stmt text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
  IF stmt ~* '^\s*select' THEN
    EXECUTE stmt INTO r;
  ELSE
    EXECUTE stmt;
  END IF;
  RETURN coalesce(r, 'ok');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || SQLERRM;
END $$;

-- Creates a role with the password in a subtransaction that is then rolled
-- back: whether the password check accepted it, and if not, why.
CREATE FUNCTION pw_check(role text, pw text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    EXECUTE format('CREATE ROLE %I PASSWORD %L', role, pw);
    RAISE EXCEPTION 'accepted';
  EXCEPTION WHEN OTHERS THEN
    RETURN CASE WHEN SQLERRM = 'accepted' THEN 'accepted' ELSE SQLSTATE || ': ' || SQLERRM END;
  END;
END $$;

-- A state file as JSON, or null when it does not exist.
CREATE FUNCTION state_json(f text) RETURNS jsonb LANGUAGE sql AS $$
  SELECT pg_read_file('qv_extensions/credwarden/' || f, 0, 1000000, true)::jsonb
$$;

-- A state file's text with the test roles' ids shown as their names, times
-- as T and stored password forms as their kind.
CREATE FUNCTION state(f text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE t text := pg_read_file('qv_extensions/credwarden/' || f, 0, 1000000, true); r record;
BEGIN
  FOR r IN SELECT oid, rolname FROM pg_authid WHERE rolname LIKE 'cw\_%' LOOP
    t := regexp_replace(t, '\m' || r.oid || '\M', r.rolname, 'g');
  END LOOP;
  t := regexp_replace(t, '\d{15,}', 'T', 'g');
  t := regexp_replace(t, '"SCRAM-SHA-256\$[^"]*"', '"<scram>"', 'g');
  t := regexp_replace(t, '"md5[0-9a-f]{32}"', '"<md5>"', 'g');
  RETURN t;
END $$;

-- Replaces a state file with the given text, as an administrator's edit would.
CREATE FUNCTION put_state(f text, content text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('COPY (SELECT %L) TO %L', content,
                 current_setting('data_directory') || '/qv_extensions/credwarden/' || f);
END $$;

-- Runs a shell command as the server's user and returns its output lines.
CREATE FUNCTION sh(cmd text) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
  IF to_regclass('pg_temp.sh_out') IS NULL THEN
    CREATE TEMP TABLE sh_out (line text);
  END IF;
  TRUNCATE sh_out;
  EXECUTE format('COPY sh_out FROM PROGRAM %L', 'cd ' || current_setting('data_directory') || ' && ' || cmd);
  RETURN QUERY SELECT line FROM sh_out;
END $$;

-- The key of a role in the state files.
CREATE FUNCTION rkey(role text) RETURNS text LANGUAGE sql AS $$
  SELECT oid::text FROM pg_authid WHERE rolname = role
$$;

-- A new connection as u with password pw: 'ok', or the SQLSTATE and message
-- of its failure (the SQLSTATE read from the server log).
CREATE FUNCTION login(u text, pw text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE d text; code text[];
BEGIN
  PERFORM dblink_connect('probe', format('dbname=%s user=%s password=%s', current_database(), u, pw));
  PERFORM dblink_disconnect('probe');
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS d = PG_EXCEPTION_DETAIL;
  code := regexp_match(pg_read_file('../../log/postmaster.log'), '.*FATAL:  ([0-9A-Z]{5}): ');
  RETURN coalesce(code[1], '?????') || ': ' || regexp_replace(d, '^.*FATAL:  ', '');
END $$;

-- Waits until new connections see a setting's value (after pg_reload_conf).
CREATE FUNCTION wait_setting(name text, value text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE seen text;
BEGIN
  FOR i IN 1..3000 LOOP
    SELECT v INTO seen FROM dblink(format('dbname=%s', current_database()),
                                   format('SHOW %s', name)) AS t(v text);
    IF seen = value THEN RETURN name || ' = ' || seen; END IF;
    PERFORM pg_sleep(0.01);
  END LOOP;
  RETURN name || ' still ' || seen;
END $$;

-- Groups that choose the login method of their members (pg_hba_test.conf).
CREATE ROLE trust_login;
CREATE ROLE md5_login;
CREATE ROLE password_login;
