CREATE EXTENSION rawcompat;
SET search_path = utl_raw, public;

-- Runs one statement and shows its result, or its SQLSTATE and message.
CREATE FUNCTION try(stmt text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
  EXECUTE stmt INTO r;
  RETURN coalesce(r, '<null>');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ': ' || SQLERRM;
END $$;

-- Casts keep the bytes.
SELECT cast_to_raw('abc'), cast_to_varchar2('\x616263'), cast_to_varchar2(cast_to_raw('abc'));
SELECT cast_to_raw(''), cast_to_raw(NULL);
-- Bytes that are not text in the database encoding (UTF8) do not become text.
SELECT try($$SELECT cast_to_varchar2('\xe9')$$) AS latin1_byte,
       try($$SELECT cast_to_varchar2('\x610062')$$) AS nul_byte,
       cast_to_varchar2('\xc3a9') AS utf8_bytes;

-- Substrings of 01 02 03 04 05 and of the empty value, with every error.
SELECT pos, len, try(format('SELECT raw_substr(%L::bytea, %s, %s)', v, pos, coalesce(len::text, 'NULL'))) AS result
FROM (VALUES
  ('\x0102030405', 2, 3),
  ('\x0102030405', -1, NULL),
  ('\x0102030405', -2, 2),
  ('\x0102030405', -7, 1),
  ('\x0102030405', -5, NULL),
  ('\x0102030405', 1, NULL),
  ('\x0102030405', 5, 1),
  ('\x0102030405', 1, 5),
  ('\x0102030405', -5, 2),
  ('\x0102030405', 6, NULL),
  ('\x0102030405', 0, NULL),
  ('\x0102030405', 0, 0),
  ('\x0102030405', 2, 0),
  ('\x0102030405', 2, -1),
  ('\x0102030405', 4, 3),
  ('\x0102030405', -10, NULL),
  ('\x0102030405', -10, 1),
  ('\x0102030405', -4, 1),
  ('\x0102030405', -2147483645, 1),
  ('\x01', -1, NULL),
  ('\x0102030405', -2147483648, NULL),
  ('\x0102030405', 2147483647, NULL),
  ('\x0102030405', 1, 2147483647),
  ('\x', 1, NULL),
  ('\x', -1, NULL),
  ('\x', -1, 1)
) AS t(v, pos, len);

-- The default length is null; a null value or position gives null.
SELECT raw_substr('\x0102030405', 3), raw_substr(NULL, 1, 1) IS NULL AS null_raw,
       raw_substr('\x01', NULL) IS NULL AS null_pos;

-- Concatenation skips nulls.
SELECT raw_concat(ARRAY['\x01', NULL, '\x0203']::bytea[]) AS mixed,
       raw_concat('{}'::bytea[]) AS empty,
       raw_concat(ARRAY[NULL, NULL]::bytea[]) AS nulls,
       raw_concat(ARRAY['\x', '\xff']::bytea[]) AS with_empty,
       raw_concat(ARRAY[['\x01', '\x02'], ['\x03', NULL]]::bytea[]) AS two_dims;

-- Encoding conversion: Latin-1 bytes to UTF-8 and back, and the server's errors.
SELECT raw_convert('\x636166e9', 'UTF8', 'LATIN1') AS utf8,
       raw_convert('\x636166c3a9', 'LATIN1', 'UTF8') AS latin1,
       raw_convert(cast_to_raw('plain'), 'utf8', 'sql_ascii') AS ascii;
SELECT try($$SELECT raw_convert('\xe9', 'UTF8', 'NO_SUCH')$$) AS unknown_source,
       try($$SELECT raw_convert('\xe9', 'NO_SUCH', 'LATIN1')$$) AS unknown_destination,
       try($$SELECT raw_convert('\xe9', 'LATIN1', 'UTF8')$$) AS invalid_bytes;
-- Names beyond the 63 bytes an encoding name can have are refused, not cut.
SELECT n, regexp_replace(try(format('SELECT raw_convert(%L, %L, %L)', '\x61', d, s)), '(.)\1{9,}', '\1...')
  AS result
FROM (VALUES (1, 'UTF8', repeat('x', 64)), (2, repeat('y', 63), 'UTF8'),
             (3, repeat('y', 200), 'UTF8'), (4, 'UTF8', 'LATIN1' || repeat(' ', 60))) AS t(n, d, s);

-- Out-of-line and compressed values: slices and joins read the stored bytes.
CREATE TABLE big (id int, v bytea);
ALTER TABLE big ALTER COLUMN v SET STORAGE EXTERNAL;
INSERT INTO big SELECT 1, decode(string_agg(lpad(to_hex(i % 256), 2, '0'), ''), 'hex')
  FROM generate_series(0, 99999) AS i;
CREATE TABLE squeezed (id int, v bytea);
INSERT INTO squeezed SELECT 2, decode(repeat('ab', 50000) || 'cdef', 'hex');
SELECT pg_column_size(v) < octet_length(v) AS compressed FROM squeezed;
SELECT try(format('SELECT count(*) FROM pg_toast.%I',
                  (SELECT t.relname FROM pg_class c JOIN pg_class t ON t.oid = c.reltoastrelid
                   WHERE c.relname = 'big')))::int > 0
       AS stored_out_of_line;
SELECT raw_substr(v, 1, 4) AS head, raw_substr(v, 70001, 3) AS middle,
       raw_substr(v, -2) AS tail, octet_length(raw_substr(v, 2)) AS rest,
       try(format('SELECT raw_substr(v, 100001) FROM big')) AS beyond
  FROM big;
SELECT raw_substr(v, -2, 2) AS tail, raw_substr(v, 49999, 4) AS part FROM squeezed;
SELECT octet_length(raw_concat(ARRAY[b.v, NULL, s.v])) AS total,
       raw_substr(raw_concat(ARRAY[b.v, s.v]), 99999, 4) AS seam,
       md5(raw_concat(ARRAY[b.v, s.v])) = md5(b.v || s.v) AS same
  FROM big b, squeezed s;
SELECT cast_to_varchar2(raw_substr(cast_to_raw(repeat('xy', 100000)), 199999)) AS text_tail;
