-- IMPORT FOREIGN SCHEMA from the loopback server.
CREATE SCHEMA imp;
CREATE TABLE imp.plain (a int NOT NULL DEFAULT 7, b text COLLATE "C", "Odd Name" int,
                        g int GENERATED ALWAYS AS (a * 2) STORED);
CREATE VIEW imp.v AS SELECT a FROM imp.plain;
CREATE MATERIALIZED VIEW imp.mv AS SELECT a FROM imp.plain;
CREATE FOREIGN TABLE imp.ft (x int) SERVER loopback;
CREATE TABLE imp.parted (k int, w text) PARTITION BY RANGE (k);
CREATE TABLE imp.parted_1 PARTITION OF imp.parted FOR VALUES FROM (0) TO (10);
CREATE TABLE imp.nocols ();
-- What an imported schema holds: tables, columns and the clauses they got.
CREATE FUNCTION imported(sch text) RETURNS TABLE (tbl name, col name, typ text, notnull bool,
    dflt text, gen "char", coll name, opts text[])
LANGUAGE sql AS $$
  SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
         pg_get_expr(d.adbin, d.adrelid), a.attgenerated,
         CASE WHEN a.attcollation <> 0 AND a.attcollation <> 100 THEN co.collname END,
         a.attfdwoptions
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0
    LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
    LEFT JOIN pg_collation co ON co.oid = a.attcollation
   WHERE n.nspname = sch ORDER BY c.relname, a.attnum
$$;
CREATE SCHEMA imp_all;
IMPORT FOREIGN SCHEMA imp FROM SERVER loopback INTO imp_all;
SELECT * FROM imported('imp_all');
SELECT relname, ftoptions FROM pg_foreign_table JOIN pg_class ON oid = ftrelid
 WHERE relnamespace = 'imp_all'::regnamespace ORDER BY relname;
SELECT * FROM imp_all.v;
-- The options off (and import_default on): plain columns, no clauses.
CREATE SCHEMA imp_off;
IMPORT FOREIGN SCHEMA imp LIMIT TO (plain) FROM SERVER loopback INTO imp_off
  OPTIONS (import_collate 'false', import_default 'true', import_generated 'false', import_not_null 'false');
SELECT * FROM imported('imp_off');
-- LIMIT TO a table that is not there: no command, no error; EXCEPT.
CREATE SCHEMA imp_some;
IMPORT FOREIGN SCHEMA imp LIMIT TO (missing, v) FROM SERVER loopback INTO imp_some;
IMPORT FOREIGN SCHEMA imp EXCEPT (plain, v, mv, nocols) FROM SERVER loopback INTO imp_some;
SELECT relname, relkind FROM pg_class WHERE relnamespace = 'imp_some'::regnamespace ORDER BY relname;
-- Errors, with their SQLSTATEs.
DO $$
DECLARE
  cmd text;
BEGIN
  FOREACH cmd IN ARRAY ARRAY[
    'IMPORT FOREIGN SCHEMA imp FROM SERVER loopback INTO imp_some OPTIONS (import_everything ''true'')',
    'IMPORT FOREIGN SCHEMA nosuch FROM SERVER loopback INTO imp_some'] LOOP
    BEGIN
      EXECUTE cmd;
    EXCEPTION WHEN OTHERS THEN
      RAISE NOTICE '%: %', SQLSTATE, SQLERRM;
    END;
  END LOOP;
END $$;
