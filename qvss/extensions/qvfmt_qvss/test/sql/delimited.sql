-- delimited_in: lines of a record, escapes, quoting, the record checks.
CREATE TABLE three_text (a text, b text, c text);
CREATE FUNCTION drive_delimited(chunks bytea[], options text[], rowtype regclass DEFAULT 'two_text',
                                encoding text DEFAULT NULL)
RETURNS TABLE (call int, notification int, "cursor" int, badrow_len int, sqlstate text, message text, "row" text)
LANGUAGE sql AS $$
  SELECT call, notification, "cursor", badrow_len, sqlstate, message, "row"
  FROM qvfmt_drive('delimited_in()', chunks, options, rowtype, encoding)
$$;
CREATE FUNCTION rec(payload text) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4445'::int, payload) $$;
CREATE FUNCTION rec(payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT frame(x'4445'::int, payload) $$;

-- Several lines per record; the last line may lack its line feed.
SELECT * FROM drive_delimited(ARRAY[rec(E'a|b\nc|d\n') || rec(E'e|f')], '{delimiter=|}');
-- eol_prefix CR: lines end at CR LF, a lone LF is data.
SELECT * FROM drive_delimited(ARRAY[rec(E'a|b\r\nc\n|d\r\n')], ARRAY['delimiter=|', E'eol_prefix=\r']);
-- A delimiter of several characters.
SELECT * FROM drive_delimited(ARRAY[rec(E'a::b\n')], '{delimiter=::}');
-- Empty fields are null; too few and too many fields.
SELECT t.line, d.call, d.sqlstate, d.message, d."row"
FROM (VALUES (E'a||c'), (E'a|b|'), (E'a|b'), (E'a|b|c|d')) t(line),
LATERAL drive_delimited(ARRAY[rec(t.line)], '{delimiter=|}', 'three_text') d ORDER BY 1, 2;
-- Escapes protect the delimiter and themselves; others stay.
SELECT t.line, d.sqlstate, d.message, d."row"
FROM (VALUES (E'a\\|b|c'), (E'a\\\\|c'), (E'a\\x|c'), (E'a\\\nb|c')) t(line),
LATERAL drive_delimited(ARRAY[rec(t.line)], ARRAY['delimiter=|', E'escape=\\']) d ORDER BY 1;
-- Quoting: every field in quotes, escapes inside.
SELECT t.line, d.call, d.sqlstate, d.message, d."row"
FROM (VALUES (E'''a|b''|''c'''), (E'''a''|''\nb''\n''c''|''d''\n'), (E'''a''b''|''c'''),
             (E'''a\\''b''|''c'''), (E'a|''b'''), (E'''a''|''\nb'''), (E'''a''|''\nb')) t(line),
LATERAL drive_delimited(ARRAY[rec(t.line)], ARRAY['delimiter=|', 'quote=''', E'escape=\\']) d
ORDER BY 1, 2;
-- A complete record followed by 5 bytes of the next: its header is given
-- back until the next header is whole.
SELECT * FROM drive_delimited(ARRAY[rec(E'a|b\n') || substring(rec('c|d') FROM 1 FOR 5),
                                    substring(rec('c|d') FROM 6)], '{delimiter=|}');
-- A record cut by the chunks is read once its end has arrived.
SELECT * FROM drive_delimited(ARRAY[substring(rec(E'a|b\nc|d\n') FROM 1 FOR 12),
                                    substring(rec(E'a|b\nc|d\n') FROM 13)], '{delimiter=|}');
-- Lengths that do not meet the next header or the end of data.
SELECT * FROM drive_delimited(ARRAY[rec(E'a|b\n') || '\x616263'::bytea], '{delimiter=|}');
SELECT * FROM drive_delimited(ARRAY[rec(E'a|b\n') || '\x5858585858585858'::bytea], '{delimiter=|}');
-- An empty record holds no line; a wrong magic resumes 4 bytes on.
SELECT * FROM drive_delimited(ARRAY[rec('') || '\x58585858'::bytea || rec('a|b')], '{delimiter=|}');
-- A foreign encoding converts each line; a line that does not convert, or
-- bytes that are not UTF-8 without conversion, are skipped by their length.
SELECT * FROM drive_delimited(ARRAY[rec('\xe97c620a'::bytea)], '{delimiter=|}', 'two_text', 'LATIN1');
SELECT * FROM drive_delimited(ARRAY[rec('\x8e7c620a617c620a'::bytea)], '{delimiter=|}', 'two_text', 'EUC_JP');
SELECT * FROM drive_delimited(ARRAY[rec('\xff7c620a617c620a'::bytea)], '{delimiter=|}');
-- Option checks.
SELECT o.options, d.sqlstate, d.message
FROM (VALUES ('{}'::text[]), ('{delimiter=}'), ('{delimiter=|,quote=ab,escape=\\}'),
             ('{delimiter=|,quote=q}'), ('{delimiter=|,escape=ab}')) o(options),
LATERAL drive_delimited(ARRAY[rec('a|b')], o.options) d ORDER BY 1;
