-- text_in: unframed TEXT lines, partial lines kept across calls.
CREATE TABLE int_text (a int, b text);
CREATE TABLE one_text (a text);
CREATE FUNCTION drive_text(chunks text[], options text[], rowtype regclass DEFAULT 'two_text')
RETURNS TABLE (call int, notification int, "cursor" int, badrow_len int, sqlstate text, message text,
               context text, "row" text)
LANGUAGE sql AS $$
  SELECT call, notification, "cursor", badrow_len, sqlstate, message, context, "row"
  FROM qvfmt_drive('text_in()', (SELECT array_agg(convert_to(c, 'UTF8') ORDER BY n)
                                 FROM unnest(chunks) WITH ORDINALITY u(c, n)), options, rowtype)
$$;

-- Line ends detected from the data: CR LF, CR, LF.
SELECT * FROM drive_text(ARRAY[E'a\tb\r\nc\td\r\n'], '{}');
SELECT * FROM drive_text(ARRAY[E'a\tb\rc\td\r'], '{}');
-- A line split over two chunks: the first call takes its start (the read
-- position moves to the end) and asks for more.
SELECT * FROM drive_text(ARRAY[E'a\tx', E'y\nc\td\n'], '{}');
-- A CR LF split between chunks completes the line at the LF.
SELECT * FROM drive_text(ARRAY[E'a\tb\r\nc\td\r', E'\ne\tf\r\n'], '{}');
-- At end of data a last line without line end is returned, also when end
-- of data comes after a need-more-data answer with no bytes left.
SELECT * FROM drive_text(ARRAY[E'a\tb\nc\td'], '{}');
SELECT * FROM drive_text(ARRAY[E'a\tb\nc\td', ''], '{}');
-- Null text, escapes, and the newline option.
SELECT * FROM drive_text(ARRAY[E'\\N\t\\\\N\n\\101\\x41\\x4g\t\\t\\q\\|\n'], '{}');
SELECT * FROM drive_text(ARRAY[E'a|NULL\n'], '{delimiter=|,null=NULL,newline=LF}');
SELECT * FROM drive_text(ARRAY[E'a\tb\r\n'], '{escape=off,newline=crlf}');
-- Missing and extra fields.
SELECT * FROM drive_text(ARRAY[E'a\tb\n'], '{fill_missing_fields=true}', 'three_text');
SELECT * FROM drive_text(ARRAY[E'a\tb\n'], '{}', 'three_text');
SELECT * FROM drive_text(ARRAY[E'\n'], '{fill_missing_fields=TRUE}', 'three_text');
SELECT * FROM drive_text(ARRAY[E'a\tb\tc\nd\te\n'], '{}');
-- A value the column refuses names the line and the column.
SELECT * FROM drive_text(ARRAY[E'1\tx\ny\tz\n3\tw\n'], '{}', 'int_text');
-- Delimiter off: the whole line is the only column; more columns are
-- refused at the first call.
SELECT * FROM drive_text(ARRAY[E'a\tb\\n\n'], '{delimiter=OFF}', 'one_text');
SELECT * FROM drive_text(ARRAY[E'a\tb\n'], '{delimiter=off}', 'two_text');
-- Option checks.
SELECT o.options, d.sqlstate, d.message
FROM (VALUES ('{foo=1}'::text[]), ('{formatter=text_in,newline=xx}'), ('{delimiter=::}'), ('{escape=ab}')) o(options),
LATERAL drive_text(ARRAY[E'a\tb\n'], o.options) d ORDER BY 1;
