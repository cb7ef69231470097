-- Remote errors keep their SQLSTATE, detail and context; logins.
\set VERBOSITY default
\set SHOW_CONTEXT always
CREATE TABLE remote.uniq (id int PRIMARY KEY, v text);
CREATE FOREIGN TABLE ft_uniq (id int, v text) SERVER loopback OPTIONS (schema_name 'remote', table_name 'uniq');
INSERT INTO ft_uniq VALUES (1, 'a');
DO $$
BEGIN
  INSERT INTO ft_uniq VALUES (1, 'b');
EXCEPTION WHEN unique_violation THEN
  RAISE NOTICE 'caught %', SQLSTATE;
END $$;
INSERT INTO ft_uniq VALUES (1, 'b');
-- A connection that cannot be made.
CREATE SERVER nowhere FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host '/nonexistent', port '1');
CREATE USER MAPPING FOR CURRENT_USER SERVER nowhere;
CREATE FOREIGN TABLE ft_nowhere (a int) SERVER nowhere;
\set VERBOSITY terse
SELECT * FROM ft_nowhere;
\set VERBOSITY default
-- Non-superusers need a password, and the remote server must ask for it.
CREATE ROLE fdw_user;
GRANT SELECT ON ft1 TO fdw_user;
CREATE USER MAPPING FOR fdw_user SERVER loopback;
SET ROLE fdw_user;
SELECT c1 FROM ft1 LIMIT 1;
RESET ROLE;
ALTER USER MAPPING FOR fdw_user SERVER loopback OPTIONS (ADD password 'secret');
SET ROLE fdw_user;
SELECT c1 FROM ft1 LIMIT 1;
RESET ROLE;
-- A value the local type cannot read: the context names the alias and column.
CREATE FOREIGN TABLE ft_badval (c1 int, c6 int) SERVER loopback OPTIONS (schema_name 'remote', table_name 't1');
SELECT x.c6 FROM ft_badval x WHERE c1 = 1;
SELECT ft_badval FROM ft_badval WHERE c1 = 1;
-- Rows of the remote server: fetch sizes below, at and above the table size.
ALTER FOREIGN TABLE ft1 OPTIONS (ADD fetch_size '10');
SELECT count(*), sum(c1), min(c3), max(c4) FROM ft1;
ALTER FOREIGN TABLE ft1 OPTIONS (SET fetch_size '25');
SELECT count(*), sum(c1) FROM ft1;
ALTER FOREIGN TABLE ft1 OPTIONS (DROP fetch_size);
-- Two-phase commit would drop the remote work: it is refused.
BEGIN;
SELECT count(*) FROM ft1;
PREPARE TRANSACTION 'fdw_2pc';
SELECT count(*) FROM pg_prepared_xacts;
SELECT count(*) FROM ft1;
-- Updatability against a plain server of the same dialect.
SELECT pg_relation_is_updatable('ft1'::regclass, false);
ALTER SERVER loopback OPTIONS (ADD updatable 'false');
SELECT pg_relation_is_updatable('ft1'::regclass, false);
ALTER FOREIGN TABLE ft1 OPTIONS (ADD updatable 'true');
SELECT pg_relation_is_updatable('ft1'::regclass, false);
ALTER SERVER loopback OPTIONS (DROP updatable);
ALTER FOREIGN TABLE ft1 OPTIONS (DROP updatable);
-- Remote estimates against a plain server.
ALTER SERVER loopback OPTIONS (ADD use_remote_estimate 'true');
EXPLAIN (COSTS OFF) SELECT c1 FROM ft1 WHERE c1 < 5;
SELECT c1 FROM ft1 WHERE c1 < 3 ORDER BY c1;
-- With remote estimates a join clause may travel as a parameter.
SET enable_hashjoin = off;
SET enable_mergejoin = off;
SET enable_material = off;
EXPLAIN (VERBOSE, COSTS OFF) SELECT loc.a, ft1.c3 FROM loc JOIN ft1 ON ft1.c1 = loc.a;
SELECT loc.a, ft1.c3 FROM loc JOIN ft1 ON ft1.c1 = loc.a ORDER BY 1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT loc.a, ft1.c3 FROM loc JOIN ft1 ON ft1.c2 > loc.a + 7;
SELECT loc.a, ft1.c1 FROM loc JOIN ft1 ON ft1.c2 > loc.a + 7 ORDER BY 1, 2;
-- ... and a merge join may take the remote side sorted.
SET enable_nestloop = off;
SET enable_mergejoin = on;
EXPLAIN (VERBOSE, COSTS OFF) SELECT loc.a, ft1.c3 FROM loc JOIN ft1 ON ft1.c2 = loc.a;
SELECT loc.a, ft1.c1 FROM loc JOIN ft1 ON ft1.c2 = loc.a ORDER BY 1, 2;
RESET enable_nestloop;
RESET enable_hashjoin;
RESET enable_mergejoin;
RESET enable_material;
ALTER SERVER loopback OPTIONS (DROP use_remote_estimate);
-- Costs of a table never analysed: 10 pages of 10 * 8192 / (width + 24)
-- rows; startup 100 plus tuple costs. On all segments the page, row and
-- transfer terms are divided by the segment count, the startup cost not.
CREATE FOREIGN TABLE ft_cost (a int, b int) SERVER loopback OPTIONS (schema_name 'remote', table_name 't1');
EXPLAIN SELECT a, b FROM ft_cost;
CREATE SERVER loopback4 FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (mpp_execute 'all segments', num_segments '4');
CREATE FOREIGN TABLE ft_cost4 (a int, b int) SERVER loopback4 OPTIONS (schema_name 'remote', table_name 't1');
EXPLAIN SELECT a, b FROM ft_cost4;
ALTER SERVER loopback OPTIONS (ADD fdw_startup_cost '5', ADD fdw_tuple_cost '1');
EXPLAIN SELECT a, b FROM ft_cost;
ALTER SERVER loopback OPTIONS (DROP fdw_startup_cost, DROP fdw_tuple_cost);
