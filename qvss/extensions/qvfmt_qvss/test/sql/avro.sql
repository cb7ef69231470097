-- avro_in: object containers and raw datums written by the Avro library.
\getenv fixture QVFMT_AVRO_FIXTURE
\set schema `pwd`/data/record.avsc
\set c3 `:fixture :'schema' container null 3`
\set c_deflate `:fixture :'schema' container deflate 2`
\set c_snappy `:fixture :'schema' container snappy 2`
\set c_lzma `:fixture :'schema' container lzma 2`
\set c_header `:fixture :'schema' container null 0`
\set d2 `:fixture :'schema' datums 2`
\set ints `pwd`/data/ints.avsc
CREATE TABLE avro_fixtures (name text PRIMARY KEY, payload bytea);
INSERT INTO avro_fixtures VALUES ('c3', decode(:'c3', 'hex')), ('deflate', decode(:'c_deflate', 'hex')),
  ('snappy', decode(:'c_snappy', 'hex')), ('lzma', decode(:'c_lzma', 'hex')),
  ('header', decode(:'c_header', 'hex')), ('d2', decode(:'d2', 'hex'));
CREATE FUNCTION av(name text) RETURNS bytea LANGUAGE sql STABLE
AS $$ SELECT frame(x'4156'::int, payload) FROM avro_fixtures f WHERE f.name = av.name $$;
CREATE FUNCTION ad(payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4153'::int, payload) $$;
CREATE TABLE one_jsonb_a (doc jsonb);
CREATE TABLE avro_json (doc json);
CREATE TABLE avro_two (a json, b json);
SELECT avro_in();

-- Three records give three rows, one per call; the fourth call moves past
-- the frame and reads the next frame in the same call.
SELECT call, notification, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[av('c3') || frame(x'4A53'::int, '{}')], '{}', 'avro_json');
SELECT call, "cursor", sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[av('c3') || av('c3')], '{}', 'avro_json') WHERE "row" IS NULL OR call IN (3, 4);
-- Each codec.
SELECT c.codec, d.call, d.sqlstate, d."row"
FROM (VALUES ('deflate'), ('snappy'), ('lzma')) c(codec),
LATERAL qvfmt_drive('avro_in()', ARRAY[av(c.codec)], '{}', 'avro_json') d ORDER BY 1, 2;
-- A container of only a header cannot be opened; the frame is skipped whole.
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[av('header') || av('deflate')], '{}', 'avro_json');
-- Frames: need more data, wrong magic, zero length, a frame that is not a container.
SELECT call, notification, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[substring(av('c3') FROM 1 FOR 7), substring(av('c3') FROM 8 FOR 100),
                                    substring(av('c3') FROM 108)], '{}', 'avro_json') WHERE call <= 3;
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY['\x58585858'::bytea || frame(x'4156'::int, ''::bytea)
                                    || frame(x'4156'::int, 'not avro'::bytea) || av('deflate')], '{}', 'avro_json');
-- Only a single json column.
SELECT t.rowtype, d.call, d.sqlstate, d.message
FROM (VALUES ('one_jsonb_a'), ('avro_two')) t(rowtype),
LATERAL qvfmt_drive('avro_in()', ARRAY[av('c3')], '{}', t.rowtype::regclass) d ORDER BY 1, 2;

-- bytes_to_base64: only '1' turns it on; the hook is off again after every
-- conversion, so interleaved scans never see each other's setting.
SELECT o.opt, d.call, d."row"
FROM (VALUES ('{bytes_to_base64=1}'::text[]), ('{bytes_to_base64=0}'), ('{bytes_to_base64=true}')) o(opt),
LATERAL qvfmt_drive('avro_in()', ARRAY[av('c3')], o.opt, 'avro_json') d WHERE d.call = 1 ORDER BY 1;
SELECT a."row" AS base64, b."row" AS plain
FROM qvfmt_drive('avro_in()', ARRAY[av('c3')], '{bytes_to_base64=1}', 'avro_json') a
JOIN qvfmt_drive('avro_in()', ARRAY[av('c3')], '{}', 'avro_json') b USING (call);

-- Raw datums of the schema file: two datums, two rows.
SELECT call, "cursor", sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[ad(decode(:'d2', 'hex'))], ARRAY['schema_json_path=' || :'schema'], 'avro_json');
-- Ints and longs in decimal: zero, the least and greatest of each, -1 and 10.
SELECT d.call, d."row"
FROM qvfmt_drive('avro_in()', ARRAY[ad('\x0000ffffffff0fffffffffffffffffff01feffffff0ffeffffffffffffffff010114'::bytea)],
                 ARRAY['schema_json_path=' || :'ints'], 'avro_json') d;
-- The schema file: missing (XX000, or 22023 with ignore_deserialize_error),
-- not a regular file, not a schema.
SELECT regexp_replace(o.opt::text, '=/[^,}]*/(data|sql)/', '=.../\1/') AS opt,
       d.call, d.badrow_len, d.sqlstate, regexp_replace(d.message, '''/.*/', '''...') AS message, d."row"
FROM (VALUES (1, '{}'::text[]), (2, '{ignore_deserialize_error=1}'), (3, '{ignore_deserialize_error=yes}'),
             (4, ARRAY['schema_json_path=' || :'schema' || '.missing']),
             (5, '{schema_json_path=/dev/zero,ignore_deserialize_error=1}'),
             (6, '{schema_json_path=/tmp}'),
             (7, ARRAY['schema_json_path=' || regexp_replace(:'schema', 'data/record.avsc', 'sql/avro.sql')])) o(n, opt),
LATERAL qvfmt_drive('avro_in()', ARRAY[ad(decode(:'d2', 'hex')) || ad(decode(:'d2', 'hex'))], o.opt, 'avro_json') d
ORDER BY o.n, d.call;
-- Datums whose lengths pass the payload are bad rows, not reads past it.
SELECT c.name, d.call, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM (VALUES ('bytes one past the end', '\x020a616263'::bytea),
             ('bytes of a huge length', '\x02feffffffffffffff7f00'),
             ('negative length', '\x0201616263'),
             ('cut after a good datum', decode(:'d2', 'hex') || '\x02'::bytea)) c(name, payload),
LATERAL qvfmt_drive('avro_in()', ARRAY[ad(c.payload) || ad(decode(:'d2', 'hex'))],
                    ARRAY['schema_json_path=' || :'schema'], 'avro_json') d
ORDER BY 1, 2;

-- Containers of another Avro encoder (qvss/test/scenarios/avsc): every byte
-- of bytes, fixed and string values kept, doubles and floats in their
-- shortest text, NaN and the infinities as strings.
\getenv avsc QVFMT_AVSC_DIR
CREATE FUNCTION avsc(name text) RETURNS bytea LANGUAGE sql STABLE
AS $$ SELECT frame(x'4156'::int, pg_read_binary_file(current_setting('qvfmt.avsc') || '/' || name || '.avro')) $$;
SELECT set_config('qvfmt.avsc', :'avsc', false) IS NOT NULL AS avsc_set;
-- A zero character, which text and jsonb cannot hold, rejects its record;
-- with bytes_to_base64 bytes and fixed values are base64, zero bytes and all.
SELECT o.opt, d.call, d.sqlstate, d.message, d."row"
FROM (VALUES ('{}'::text[]), ('{bytes_to_base64=1}')) o(opt),
LATERAL qvfmt_drive('avro_in()', ARRAY[avsc('values') || avsc('special')], o.opt, 'avro_json') d ORDER BY 1, 2;
-- The parts named as going into json columns: a NaN or infinity inside one
-- rejects its record, with where; elsewhere it stays a string.
SELECT o.opt, d.call, d.sqlstate, d.message, d."row"
FROM (VALUES (ARRAY['json_path_0={fl}']), (ARRAY['json_path_0={}']),
             (ARRAY['json_path_0={id}', 'json_path_1={"d", x}'])) o(opt),
LATERAL qvfmt_drive('avro_in()', ARRAY[avsc('special')], o.opt, 'avro_json') d ORDER BY 1, 2;
-- A damaged block loses its own records (a damaged size, a record that runs
-- past the block, records that decode and end before its size): each lost
-- record is a rejected row of one byte, and reading goes on at the next
-- block. Records that cannot be counted fail with XX001.
SELECT f.name, d.call, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM (VALUES ('damaged_size'), ('undecodable'), ('uncountable'), ('short_records')) f(name),
LATERAL qvfmt_drive('avro_in()', ARRAY[avsc(f.name) || av('deflate')], '{}', 'avro_json') d
ORDER BY 1, 2;
-- A damaged sync marker after block 2 leaves blocks 2 and 3 before the next
-- marker: their counts and sizes chain up to it, so all six of their
-- records are rejected, and block 4 is read.
SELECT call, "cursor", badrow_len, sqlstate, message, "row"
FROM qvfmt_drive('avro_in()', ARRAY[frame(x'4156'::int, overlay(pg_read_binary_file(current_setting('qvfmt.avsc')
                                    || '/twelve.avro') PLACING '\x00'::bytea FROM 242 FOR 1))], '{}', 'avro_json');
-- A named record used in several places (fields, array items, map values, a
-- union branch) writes its field names the same in each, and the keys of
-- a json path reach down through every one of them.
\set nested `pwd`/data/nested.avsc
SELECT o.opt[2] AS path, d.call, d.sqlstate, d.message, d."row"
FROM (VALUES (ARRAY['schema_json_path=' || :'nested']), (ARRAY['schema_json_path=' || :'nested', 'json_path_0={q}']),
             (ARRAY['schema_json_path=' || :'nested', 'json_path_0={u}']),
             (ARRAY['schema_json_path=' || :'nested', 'json_path_0={m,k,y}'])) o(opt),
LATERAL qvfmt_drive('avro_in()', ARRAY[ad('\x02000000000000f87f04000000000000f83f0206000000000000f83f0002026b08000000000000044000020a000000000000e03f02000000000000d03f04000000000000f87f0206000000000000f83f0002026b08000000000000044000020a000000000000f87f'::bytea)],
                    o.opt, 'avro_json') d
ORDER BY 1 NULLS FIRST, 2;
