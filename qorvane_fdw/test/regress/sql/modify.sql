-- Row-by-row INSERT, UPDATE and DELETE.
CREATE TABLE remote.m (id int PRIMARY KEY, v text, g int GENERATED ALWAYS AS (id * 2) STORED);
CREATE FOREIGN TABLE ftm (id int, v text, g int GENERATED ALWAYS AS (id * 2) STORED)
  SERVER loopback OPTIONS (schema_name 'remote', table_name 'm');
EXPLAIN (VERBOSE, COSTS OFF) INSERT INTO ftm (id, v) VALUES (1, 'a');
INSERT INTO ftm (id, v) VALUES (1, 'a'), (2, 'b'), (3, NULL);
INSERT INTO ftm (id, v) VALUES (4, 'd') RETURNING *;
EXPLAIN (VERBOSE, COSTS OFF) INSERT INTO ftm (id, v) VALUES (1, 'x') ON CONFLICT DO NOTHING;
INSERT INTO ftm (id, v) VALUES (1, 'x') ON CONFLICT DO NOTHING RETURNING *;
EXPLAIN (VERBOSE, COSTS OFF) UPDATE ftm SET v = v || '!' WHERE id < 3;
UPDATE ftm SET v = v || '!' WHERE id < 3 RETURNING id, v, g;
UPDATE ftm SET id = id + 10 WHERE id = 4 RETURNING *;
EXPLAIN (VERBOSE, COSTS OFF) DELETE FROM ftm WHERE v IS NULL;
DELETE FROM ftm WHERE v IS NULL RETURNING id;
SELECT * FROM remote.m ORDER BY id;
-- An UPDATE that the remote side skips updates nothing here either.
CREATE FUNCTION remote.skip() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RETURN NULL;
END $$;
CREATE TRIGGER skip BEFORE UPDATE ON remote.m FOR EACH ROW EXECUTE FUNCTION remote.skip();
UPDATE ftm SET v = 'skipped' WHERE id = 1 RETURNING *;
WITH u AS (UPDATE ftm SET v = 'skipped' WHERE id = 1) SELECT 1;
DROP TRIGGER skip ON remote.m;
SELECT * FROM ftm ORDER BY id;
-- COPY FROM and rows routed into a foreign partition.
COPY ftm (id, v) FROM stdin;
20	copied
21	\N
\.
SELECT * FROM ftm WHERE id >= 20 ORDER BY id;
CREATE TABLE remote.p2 (k int, v text);
CREATE TABLE parted (k int, v text) PARTITION BY RANGE (k);
CREATE TABLE p1 PARTITION OF parted FOR VALUES FROM (0) TO (10);
CREATE FOREIGN TABLE fp2 PARTITION OF parted FOR VALUES FROM (10) TO (20)
  SERVER loopback OPTIONS (schema_name 'remote', table_name 'p2');
INSERT INTO parted VALUES (1, 'local'), (11, 'remote');
UPDATE parted SET k = 12 WHERE k = 1;
SELECT * FROM remote.p2 ORDER BY k;
COPY parted FROM stdin;
3	copied local
13	copied remote
\.
SELECT * FROM remote.p2 ORDER BY k;
-- Routing into a foreign partition that the same UPDATE still has to update.
INSERT INTO parted VALUES (2, 'local');
UPDATE parted SET k = k + 10 WHERE v = 'local';
UPDATE parted SET k = 15 RETURNING *;
SELECT tableoid::regclass, * FROM parted ORDER BY k;
