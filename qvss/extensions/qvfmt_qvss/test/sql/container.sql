-- multi_container_in: key, value and meta parts of one container record.
CREATE FUNCTION kvc(flags int, parts bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT le16(x'4B46'::int) || le16(flags) || le32(length(parts)) || parts $$;
CREATE FUNCTION fj(payload text) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4A53'::int, payload) $$;
CREATE TABLE kv3 (k jsonb, a text, b int, m json);
CREATE TABLE kv_v (v json);
CREATE TABLE kv_kv (k json, v json);
CREATE TABLE kv_qv (k qv_json, v text);
CREATE TABLE kv_bin (k bytea, a text, b int);
SELECT multi_container_in();

-- Options: prefixes pick the parts, the column counts split the table.
SELECT o.opt, d.sqlstate, d.message
FROM (VALUES ('{key_columns=0,value_columns=0,meta_columns=4}'::text[]),
             ('{key_columns=1,value_columns=2,meta_columns=1,other_columns=9,value_delimiter=|}'),
             ('{key_columns=1,value_columns=abc}'),
             ('{key_columns=1,value_columns=2,meta_columns=2,value_delimiter=|}')) o(opt),
LATERAL qvfmt_drive('multi_container_in()', ARRAY[kvc(1, frame(x'4445'::int, 'x|5'))], o.opt, 'kv3') d
WHERE d.call = 1 ORDER BY 1;

-- A JSON key, a delimited value and a JSON meta part; then a container of
-- only the value part, which leaves the key and meta columns null.
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('multi_container_in()',
  ARRAY[kvc(7, fj('{"k": 1}') || frame(x'4445'::int, 'x|5') || fj('{"m": 2}'))
        || kvc(1, frame(x'4445'::int, 'y|6'))],
  '{key_columns=1,value_columns=2,meta_columns=1,value_delimiter=|}', 'kv3');

-- Part errors skip the container: no delimiter, a qv_json key column, an
-- unknown part magic, a part longer than its container.
SELECT c.name, d.call, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM (VALUES
  ('no delimiter', 'kv3', '{key_columns=1,value_columns=2,meta_columns=1}'::text[],
   kvc(1, frame(x'4445'::int, 'y|6'))),
  ('qv_json key', 'kv_qv', '{key_columns=1,value_columns=1,value_delimiter=|}',
   kvc(3, fj('{}') || frame(x'4445'::int, 'v'))),
  ('magic 0x1234', 'kv3', '{key_columns=1,value_columns=2,meta_columns=1,value_delimiter=|}',
   kvc(1, frame(x'1234'::int, 'y|6'))),
  ('part past the container', 'kv3', '{key_columns=1,value_columns=2,meta_columns=1,value_delimiter=|}',
   kvc(2, substring(fj('{"k": 1}') FROM 1 FOR 12)))) c(name, rowtype, opt, container),
LATERAL qvfmt_drive('multi_container_in()', ARRAY[c.container || kvc(1, frame(x'4445'::int, 'z|7'))],
                    c.opt, c.rowtype::regclass) d
ORDER BY 1, 2;

-- Custom parts: the testbed's framed_json_in gives a row per call until the
-- part is used up; a record it rejects is skipped alone.
\getenv test_formatter QVEXT_TEST_FORMATTER
CREATE FUNCTION framed_json_in() RETURNS record AS :'test_formatter', 'framed_json_import' LANGUAGE C STABLE;
CREATE FUNCTION volatile_in() RETURNS record AS :'test_formatter', 'framed_json_import' LANGUAGE C VOLATILE;
CREATE FUNCTION int_in() RETURNS int LANGUAGE sql STABLE AS 'SELECT 1';
CREATE FUNCTION custom(payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4355'::int, payload) $$;
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('multi_container_in()',
  ARRAY[kvc(1, custom(fj('"a"') || fj('{bad') || fj('"c"'))) || kvc(1, custom(fj('"d"')))],
  '{value_columns=1,value_func_name=framed_json_in}', 'kv_v');
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('multi_container_in()',
  ARRAY[kvc(3, fj('{}') || custom(fj('"a"') || fj('"b"'))) || kvc(1, custom(fj('"d"')))],
  '{key_columns=1,value_columns=1,value_func_name=framed_json_in}', 'kv_kv');
SELECT o.opt, d.sqlstate, d.message
FROM (VALUES ('{value_columns=1,value_func_name=volatile_in}'::text[]),
             ('{value_columns=1,value_func_name=missing_in}'),
             ('{value_columns=1,value_func_name=int_in}'),
             ('{value_columns=1,value_other=x}'),
             ('{value_columns=1}')) o(opt),
LATERAL qvfmt_drive('multi_container_in()', ARRAY[kvc(1, custom(fj('"a"')))], o.opt, 'kv_v') d
WHERE d.call = 1 ORDER BY 1;
-- A part whose format changes between containers gets a reader of its own.
SELECT call, sqlstate, message, "row"
FROM qvfmt_drive('multi_container_in()', ARRAY[kvc(1, frame(x'4445'::int, '1')) || kvc(1, custom(fj('"a"')))],
                 '{value_columns=1,value_delimiter=|}', 'kv_v');
-- A custom formatter that asks for more data gets none.
SELECT call, badrow_len, sqlstate, message
FROM qvfmt_drive('multi_container_in()', ARRAY[kvc(1, custom(substring(fj('"abc"') FROM 1 FOR 10)))],
                 '{value_columns=1,value_func_name=framed_json_in}', 'kv_v');
-- Only a reader allowed to run the function calls it.
CREATE ROLE kv_reader;
REVOKE EXECUTE ON FUNCTION framed_json_in() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION qvfmt_drive(regprocedure, bytea[], text[], regclass, text) TO kv_reader;
GRANT SELECT ON kv_v TO kv_reader;
SET ROLE kv_reader;
SELECT sqlstate, message
FROM qvfmt_drive('multi_container_in()', ARRAY[kvc(1, custom(fj('"a"')))],
                 '{value_columns=1,value_func_name=framed_json_in}', 'kv_v');
RESET ROLE;

-- A foreign encoding converts the text parts, never the binary ones.
SELECT "row" FROM qvfmt_drive('multi_container_in()',
  ARRAY[kvc(3, frame(x'4249'::int, '\xe9'::bytea) || frame(x'4445'::int, '\x636166e97c31'::bytea))],
  '{key_columns=1,value_columns=2,value_delimiter=|}', 'kv_bin', 'LATIN1');
