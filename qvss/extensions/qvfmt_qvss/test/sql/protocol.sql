-- The call protocol of the framed formatters: need more data with the read
-- position unmoved, wrong magic (resume 4 bytes on), zero length (8).
CREATE TABLE one_json (doc json);
CREATE TABLE one_bytea (v bytea);
CREATE TABLE two_text (a text, b text);
SELECT delimited_in();
SELECT json_in();
SELECT binary_in();
SELECT text_in();

WITH f(fn, magic, payload, rowtype, options) AS (VALUES
  ('json_in()', x'4A53'::int, '{"a":1}', 'one_json', '{}'::text[]),
  ('binary_in()', x'4249'::int, 'raw', 'one_bytea', '{}'),
  ('delimited_in()', x'4445'::int, 'a|b', 'two_text', '{delimiter=|}')),
c(name) AS (VALUES ('header of 7 bytes'), ('payload one byte short'), ('cut inside the header'),
  ('wrong magic'), ('zero length'), ('two records'))
SELECT f.fn, c.name, d.call, d.notification, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM f CROSS JOIN c,
LATERAL (SELECT CASE c.name
  WHEN 'header of 7 bytes' THEN ARRAY[substring(frame(f.magic, f.payload) FROM 1 FOR 7)]
  WHEN 'payload one byte short' THEN ARRAY[substring(frame(f.magic, f.payload) FROM 1 FOR 8 + length(f.payload) - 1)]
  WHEN 'cut inside the header' THEN ARRAY[substring(frame(f.magic, f.payload) FROM 1 FOR 5),
                                          substring(frame(f.magic, f.payload) FROM 6)]
  WHEN 'wrong magic' THEN ARRAY['\x58585858'::bytea || frame(f.magic, f.payload)]
  WHEN 'zero length' THEN ARRAY[frame(f.magic, ''::bytea) || frame(f.magic, f.payload)]
  WHEN 'two records' THEN ARRAY[frame(f.magic, f.payload) || frame(f.magic, f.payload)]
  END AS chunks) AS ch,
LATERAL qvfmt_drive(f.fn::regprocedure, ch.chunks, f.options, f.rowtype::regclass) d
ORDER BY f.fn, c.name, d.call;
