-- Remote SQL of base-relation scans: which conditions are sent, and how.
CREATE TABLE loc (a int);
INSERT INTO loc VALUES (1), (2);
ANALYZE loc;
CREATE EXTENSION fuzzystrmatch;
CREATE EXTENSION citext;

-- Constants: bare numbers, labels when needed, quoted special values.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c1 = -1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c5 = 1.5 AND c5 <> 10::numeric;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c1::int8 = 10::int8 AND c5::float8 <> 'NaN'::float8;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE (c2 > 3) = true AND c3 = 'it''s \ here';
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE date '2026-01-01' + c1 IS DISTINCT FROM NULL::date;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c4 > '2026-01-10 00:00+00';
-- Operators, boolean and null tests, ANY, arrays, functions.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE NOT (c1 < 5 OR c2 IS NULL) AND c3 IS NOT NULL;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c1 = ANY (ARRAY[c2, 3]) AND c2 <> ALL ('{1,2}');
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c1 = ANY (ARRAY[]::int[]);
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE length(c3) = 5 AND (ARRAY[c1, c2])[1] = 1;
-- Collations: the default and a column's own travel; an explicit other one stays local.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c3 > '00010';
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c3 COLLATE "C" > '00010';
-- System columns: ctid is sent, tableoid is not.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE ctid = '(0,1)';
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1, tableoid::regclass FROM ft1 WHERE tableoid <> 0;
-- Mutable functions stay local.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c4 < now() AND random() >= 0;
-- A whole-row null test of the foreign table's own row type stays local.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE ft1 IS NULL;
-- An extension's function travels only when the server lists the extension.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE levenshtein(c3, '00001') < 1;
ALTER SERVER loopback OPTIONS (ADD extensions 'fuzzystrmatch');
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE levenshtein(c3, '00001') < 1;
SELECT c1 FROM ft1 WHERE levenshtein(c3, '00001') < 1;
ALTER SERVER loopback OPTIONS (SET extensions 'fuzzystrmatch, citext');
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c3::citext = '00001'::citext;
ALTER SERVER loopback OPTIONS (DROP extensions);
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE levenshtein(c3, '00001') < 1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c3::citext = '00001'::citext;
-- Values of the local side become parameters.
EXPLAIN (VERBOSE, COSTS OFF) SELECT (SELECT c3 FROM ft1 WHERE ft1.c1 = loc.a AND ft1.c2 <= loc.a) FROM loc;
SELECT (SELECT c3 FROM ft1 WHERE ft1.c1 = loc.a AND ft1.c2 <= loc.a) FROM loc ORDER BY 1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 WHERE c1 = (SELECT max(a) FROM loc);
SELECT c1 FROM ft1 WHERE c1 = (SELECT max(a) FROM loc);
-- A scan that needs no column, and column_name options.
EXPLAIN (VERBOSE, COSTS OFF) SELECT 1 FROM ft1;
EXPLAIN (VERBOSE, COSTS OFF) SELECT key FROM ft_mixed WHERE val = 'one';
-- Row locks are refused; the target of an UPDATE is locked remotely.
SELECT c1 FROM ft1 FOR UPDATE;
-- The query's order is sent when every key can be.
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1, c2 FROM ft1 ORDER BY c2 DESC, c1;
SELECT c1, c2 FROM ft1 WHERE c1 < 13 ORDER BY c2 DESC, c1 LIMIT 4;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 ORDER BY c3 NULLS FIRST;
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 ORDER BY c3 COLLATE "C";
EXPLAIN (VERBOSE, COSTS OFF) SELECT c1 FROM ft1 ORDER BY random();
