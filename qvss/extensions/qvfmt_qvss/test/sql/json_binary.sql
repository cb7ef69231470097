-- json_in and binary_in: one record, one single-column row.
CREATE TABLE one_jsonb (doc jsonb);
CREATE TABLE one_qv_json (doc qv_json);
CREATE TABLE one_qv_jsonb (doc qv_jsonb);
CREATE TABLE one_int8 (v int8);
CREATE FUNCTION js(payload text) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4A53'::int, payload) $$;
CREATE FUNCTION bin(payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4249'::int, payload) $$;

-- The column types each formatter takes.
SELECT t.rowtype, d.sqlstate, d.message, d."row"
FROM (VALUES ('one_json'), ('one_jsonb'), ('one_qv_json'), ('one_qv_jsonb'), ('one_text'), ('two_text')) t(rowtype),
LATERAL qvfmt_drive('json_in()', ARRAY[js(E'{"b": 1,\n "a": [1.50E+3, "\\u0041"]}')], '{}', t.rowtype::regclass) d
ORDER BY 1;
SELECT t.rowtype, d.sqlstate, d.message, d."row"
FROM (VALUES ('one_bytea'), ('one_int8'), ('two_text')) t(rowtype),
LATERAL qvfmt_drive('binary_in()', ARRAY[bin('\x0102')], '{}', t.rowtype::regclass) d
ORDER BY 1;
-- A payload the column's input function refuses is skipped by its length;
-- a zero byte inside makes the record bad instead of cutting it.
SELECT call, "cursor", badrow_len, sqlstate, message, detail, "row"
FROM qvfmt_drive('json_in()', ARRAY[js('{bad') || js('[1]') || frame(x'4A53'::int, '\x7b7d007b7d'::bytea) || js('2')],
                 '{}', 'one_json');
-- Ill-formed escapes load into the plug-in's types only.
SELECT t.rowtype, d.sqlstate, d.message, d."row"
FROM (VALUES ('one_json'), ('one_jsonb'), ('one_qv_json'), ('one_qv_jsonb')) t(rowtype),
LATERAL qvfmt_drive('json_in()', ARRAY[js('["\ud800x"]')], '{}', t.rowtype::regclass) d
ORDER BY 1;
-- A foreign encoding converts the document.
SELECT "row" FROM qvfmt_drive('json_in()', ARRAY[frame(x'4A53'::int, '\x5b22e9225d'::bytea)], '{}',
                              'one_jsonb', 'LATIN1');
-- Binary values keep every byte, zero bytes included.
SELECT call, sqlstate, "row" FROM qvfmt_drive('binary_in()', ARRAY[bin('\x610062ff00') || bin('\x00')],
                                              '{}', 'one_bytea');
