-- ANALYZE: page count from the remote size, rows sampled through a cursor.
CREATE TABLE remote.big (id int, v text);
INSERT INTO remote.big SELECT i, 'v' || i FROM generate_series(1, 1000) i;
ANALYZE remote.big;
CREATE FOREIGN TABLE ft_big (id int, v text) SERVER loopback OPTIONS (schema_name 'remote', table_name 'big');
-- A statistics target of 1 asks for 300 sample rows: the reservoir replaces rows.
ALTER FOREIGN TABLE ft_big ALTER COLUMN id SET STATISTICS 1;
ALTER FOREIGN TABLE ft_big ALTER COLUMN v SET STATISTICS 1;
\set VERBOSITY terse
ANALYZE VERBOSE ft_big;
SELECT c.relpages = pg_relation_size('remote.big') / 8192 AS pages_match, c.reltuples
  FROM pg_class c WHERE c.oid = 'ft_big'::regclass;
SELECT attname, null_frac FROM pg_stats WHERE tablename = 'ft_big' ORDER BY attname;
-- Fewer rows than the target: all kept. 25 rows in fetches of 5: the last
-- FETCH returns nothing and ends the loop.
ALTER FOREIGN TABLE ft1 OPTIONS (ADD fetch_size '5');
ANALYZE VERBOSE ft1;
SELECT reltuples FROM pg_class WHERE oid = 'ft1'::regclass;
SELECT count(*) FROM pg_stats WHERE tablename = 'ft1';
-- Every remote row reached the sample once.
SELECT histogram_bounds FROM pg_stats WHERE tablename = 'ft1' AND attname = 'c1';
ALTER FOREIGN TABLE ft1 OPTIONS (DROP fetch_size);
-- Renamed remote columns are sampled under their remote names.
ANALYZE VERBOSE ft_mixed;
SELECT attname, n_distinct FROM pg_stats WHERE tablename = 'ft_mixed' ORDER BY attname;
-- A remote table that is gone: the remote error travels on.
CREATE FOREIGN TABLE ft_gone (a int) SERVER loopback OPTIONS (schema_name 'remote', table_name 'gone');
ANALYZE ft_gone;
\set VERBOSITY default
