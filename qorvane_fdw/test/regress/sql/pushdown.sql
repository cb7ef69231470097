-- Joins, grouping, ORDER BY and LIMIT computed by the remote server. The
-- tables are small: a higher transfer cost per row makes sending the work
-- worth it.
DO $$
BEGIN
  EXECUTE format('CREATE SERVER pushdown FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host %L, port %L, dbname %L, fdw_tuple_cost %L)',
                 split_part(current_setting('unix_socket_directories'), ',', 1),
                 current_setting('port'), current_database(), '0.2');
END $$;
CREATE USER MAPPING FOR CURRENT_USER SERVER pushdown;
CREATE TABLE public.t1 (a int, b int, c int);
CREATE TABLE public.t2 (a int, b int, c int);
INSERT INTO public.t1 SELECT i, i % 5, i - 3 FROM generate_series(1, 10) i;
INSERT INTO public.t2 SELECT i, i % 7, i FROM generate_series(1, 12) i;
CREATE FOREIGN TABLE f1 (a int, b int, c int) SERVER pushdown OPTIONS (schema_name 'public', table_name 't1');
CREATE FOREIGN TABLE f2 (a int, b int, c int) SERVER pushdown OPTIONS (schema_name 'public', table_name 't2');
CREATE TABLE public.t3 (a int, b int, c int);
INSERT INTO public.t3 SELECT i, i % 5, i % 3 FROM generate_series(1, 200) i;
CREATE FOREIGN TABLE f3 (a int, b int, c int) SERVER pushdown OPTIONS (schema_name 'public', table_name 't3');
-- A function of this server only: never sent.
CREATE FUNCTION local_bound(int) RETURNS numeric LANGUAGE plpgsql IMMUTABLE AS 'BEGIN RETURN $1 / 2.0 + 0.5; END';
CREATE TABLE loc2 (a int);
INSERT INTO loc2 VALUES (1), (2), (3);
ANALYZE loc2;
ANALYZE f1;
ANALYZE f2;
ANALYZE f3;

-- A left join with its condition in ON and the outer side's in WHERE.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2.b FROM f1 LEFT JOIN f2 ON f1.a = f2.b WHERE f1.c > 0;
SELECT f1.a, f2.b FROM f1 LEFT JOIN f2 ON f1.a = f2.b WHERE f1.c > 0 ORDER BY 1, 2;
-- An inner join: all its conditions in ON; without any, ON (TRUE).
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2.c FROM f1 JOIN f2 ON f1.a = f2.a WHERE f2.c < 5;
SELECT f1.a, f2.c FROM f1 JOIN f2 ON f1.a = f2.a WHERE f2.c < 5 ORDER BY 1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2.a FROM f1 CROSS JOIN f2;
SELECT count(*), sum(f1.a * f2.a) FROM f1 CROSS JOIN f2;
-- A right join of aliased tables: the Relations text names the aliases.
EXPLAIN (VERBOSE, COSTS OFF) SELECT x.a, y.a FROM f1 x RIGHT JOIN f2 y ON x.a = y.a AND x.b > 1;
SELECT x.a, y.a FROM f1 x RIGHT JOIN f2 y ON x.a = y.a AND x.b > 1 ORDER BY 2;
-- A full join whose sides carry conditions: both sides become subqueries.
EXPLAIN (VERBOSE, COSTS OFF)
SELECT s1.a, s2.a FROM (SELECT a, b FROM f1 WHERE b > 2) s1 FULL JOIN (SELECT a, b FROM f2 WHERE b < 3) s2 ON s1.a = s2.a;
SELECT s1.a, s2.a FROM (SELECT a, b FROM f1 WHERE b > 2) s1 FULL JOIN (SELECT a, b FROM f2 WHERE b < 3) s2 ON s1.a = s2.a
  ORDER BY 1 NULLS LAST, 2 NULLS LAST;
-- A whole-row reference: null-extended rows stay null.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2 FROM f1 LEFT JOIN f2 ON f1.a = f2.a + 8;
SELECT f1.a, f2 FROM f1 LEFT JOIN f2 ON f1.a = f2.a + 8 ORDER BY 1;
-- Three tables in one remote query.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a FROM f1 JOIN f2 ON f1.a = f2.a JOIN f1 x3 ON x3.a = f2.c WHERE x3.b = 1;
SELECT f1.a FROM f1 JOIN f2 ON f1.a = f2.a JOIN f1 x3 ON x3.a = f2.c WHERE x3.b = 1 ORDER BY 1;
-- The join's own order is sent with it.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2.a FROM f1 JOIN f2 ON f1.a = f2.a ORDER BY f1.a;

-- Refused: an input with a local-only condition.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a FROM f1 JOIN f2 ON f1.a = f2.a WHERE f1.b < random();
-- Refused: an ON condition that cannot be sent.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a FROM f1 LEFT JOIN f2 ON f1.a = f2.a AND f2.c < random();
-- A condition above an inner join that cannot be sent stays local; the join is sent.
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a FROM f1 JOIN f2 ON f1.a = f2.a WHERE f1.b + f2.b < random() * 10;
-- Tables of two servers are not joined remotely.
CREATE SERVER loopback2 FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (dbname 'nowhere');
CREATE FOREIGN TABLE f2_other (a int) SERVER loopback2 OPTIONS (schema_name 'public', table_name 't2');
EXPLAIN (COSTS OFF) SELECT f1.a FROM f1 JOIN f2_other ON f1.a = f2_other.a;
-- Rows locked in a local table: the join keeps a local join for rechecks.
EXPLAIN (VERBOSE, COSTS OFF)
SELECT f1.a, loc2.a FROM f1 JOIN f2 ON f1.a = f2.a JOIN loc2 ON loc2.a = f1.a FOR UPDATE OF loc2;
SELECT f1.a, loc2.a FROM f1 JOIN f2 ON f1.a = f2.a JOIN loc2 ON loc2.a = f1.a ORDER BY 1 FOR UPDATE OF loc2;

-- Grouping: GROUP BY by position, aggregates sent.
EXPLAIN (VERBOSE, COSTS OFF) SELECT b, c % 2, count(*), sum(a) FROM f3 GROUP BY b, c % 2;
SELECT b, c % 2, count(*), sum(a) FROM f3 GROUP BY b, c % 2 ORDER BY 1, 2;
-- Aggregates with DISTINCT, ORDER BY and FILTER; a grouped join.
EXPLAIN (VERBOSE, COSTS OFF)
SELECT count(DISTINCT b), array_agg(a ORDER BY a DESC) FILTER (WHERE a < 8), sum(a) FILTER (WHERE c > 1) FROM f3;
SELECT count(DISTINCT b), array_agg(a ORDER BY a DESC) FILTER (WHERE a < 8), sum(a) FILTER (WHERE c > 1) FROM f3;
EXPLAIN (VERBOSE, COSTS OFF) SELECT f2.b, count(*) FROM f3 JOIN f2 ON f3.a = f2.a GROUP BY f2.b;
-- HAVING: a shippable clause goes remote, one that is not stays local.
EXPLAIN (VERBOSE, COSTS OFF) SELECT b, sum(a) FROM f3 GROUP BY b HAVING sum(a) > 5 AND avg(c) < local_bound(b);
SELECT b, sum(a) FROM f3 GROUP BY b HAVING sum(a) > 5 AND avg(c) < local_bound(b) ORDER BY 1;
-- An aggregate that cannot be sent keeps the grouping local.
EXPLAIN (VERBOSE, COSTS OFF) SELECT b, sum(a * random()) FROM f3 GROUP BY b;
-- Grouping sets are computed locally.
EXPLAIN (COSTS OFF) SELECT b, count(*) FROM f3 GROUP BY ROLLUP (b);

-- ORDER BY and LIMIT in one remote query.
EXPLAIN (VERBOSE, COSTS OFF) SELECT a, b FROM f1 ORDER BY b DESC, a LIMIT 3 OFFSET 1;
SELECT a, b FROM f1 ORDER BY b DESC, a LIMIT 3 OFFSET 1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT a FROM f1 LIMIT 2;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c, count(*) FROM f3 GROUP BY c ORDER BY count(*) DESC, c LIMIT 2;
SELECT c, count(*) FROM f3 GROUP BY c ORDER BY count(*) DESC, c LIMIT 2;
EXPLAIN (VERBOSE, COSTS OFF) SELECT f1.a, f2.c FROM f1 JOIN f2 ON f1.a = f2.a ORDER BY f2.c DESC LIMIT 2;
SELECT f1.a, f2.c FROM f1 JOIN f2 ON f1.a = f2.a ORDER BY f2.c DESC LIMIT 2;
-- WITH TIES keeps the LIMIT local: the tied rows must all come back.
EXPLAIN (VERBOSE, COSTS OFF) SELECT a, b FROM f1 ORDER BY b FETCH FIRST 1 ROWS WITH TIES;
SELECT a, b FROM f1 ORDER BY b FETCH FIRST 1 ROWS WITH TIES;
-- A LIMIT from a local parameter is sent as a parameter.
PREPARE lim(int) AS SELECT a FROM f1 ORDER BY a LIMIT $1;
EXPLAIN (VERBOSE, COSTS OFF) EXECUTE lim(2);
EXECUTE lim(2);
DEALLOCATE lim;

-- UPDATE and DELETE as one remote statement.
EXPLAIN (VERBOSE, COSTS OFF) UPDATE f1 SET b = b + 10 WHERE a < 3;
UPDATE f1 SET b = b + 10 WHERE a < 3 RETURNING a, b;
EXPLAIN (VERBOSE, COSTS OFF) DELETE FROM f2 WHERE a = 12;
DELETE FROM f2 WHERE a = 12 RETURNING *;
-- A join: the target's whole row comes back column by column; the other
-- table's columns come from the scan.
EXPLAIN (VERBOSE, COSTS OFF) DELETE FROM f1 USING f2 WHERE f1.a = f2.a AND f2.c > 9 RETURNING f1, f2.c;
DELETE FROM f1 USING f2 WHERE f1.a = f2.a AND f2.c > 9 RETURNING f1, f2.c;
EXPLAIN (VERBOSE, COSTS OFF) UPDATE f1 SET c = f2.c * 100 FROM f2 WHERE f1.a = f2.a AND f2.a = 5 RETURNING f1.*, f2.b;
UPDATE f1 SET c = f2.c * 100 FROM f2 WHERE f1.a = f2.a AND f2.a = 5 RETURNING f1.*, f2.b;
-- RETURNING of constants only: the remote statement returns nothing, one
-- row per affected row feeds the local projection.
EXPLAIN (VERBOSE, COSTS OFF) UPDATE f1 SET c = c + 1 WHERE a < 4 RETURNING 1, 'x';
UPDATE f1 SET c = c + 1 WHERE a < 4 RETURNING 1, 'x';
-- A new value or a condition that cannot be sent: row by row.
EXPLAIN (VERBOSE, COSTS OFF) UPDATE f1 SET c = local_bound(a) WHERE a = 6;
UPDATE f1 SET c = local_bound(a) WHERE a = 6 RETURNING a, c;
EXPLAIN (VERBOSE, COSTS OFF) DELETE FROM f1 WHERE local_bound(a) = 4.0;
DELETE FROM f1 WHERE local_bound(a) = 4.0 RETURNING a;
-- A parameter of the local side is sent with the statement.
SET plan_cache_mode = force_generic_plan;
PREPARE del(int) AS DELETE FROM f1 WHERE a = $1;
EXPLAIN (VERBOSE, COSTS OFF) EXECUTE del(8);
EXECUTE del(8);
DEALLOCATE del;
RESET plan_cache_mode;
SELECT * FROM public.t1 ORDER BY a;
