-- protobuf_in: Row messages (built here field by field) in the protobuf
-- record frame.
CREATE FUNCTION pb_varint(v bigint) RETURNS bytea LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  out bytea := '';
  u numeric := CASE WHEN v < 0 THEN v + 18446744073709551616 ELSE v END;
  b int;
BEGIN
  LOOP
    b := (u % 128)::int;
    u := div(u, 128);
    IF u = 0 THEN
      RETURN out || set_byte('\x00'::bytea, 0, b);
    END IF;
    out := out || set_byte('\x00'::bytea, 0, b | 128);
  END LOOP;
END $$;
CREATE FUNCTION pb_len(field int, payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT pb_varint(field << 3 | 2) || pb_varint(length(payload)) || payload $$;
CREATE FUNCTION pb_rev(b bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT string_agg(substring(b FROM i FOR 1), ''::bytea ORDER BY i DESC)
      FROM generate_series(1, length(b)) i $$;
-- One DBValue per member.
CREATE FUNCTION pb_int32(v int) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT '\x08'::bytea || pb_varint(v) $$;
CREATE FUNCTION pb_int64(v bigint) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT '\x10'::bytea || pb_varint(v) $$;
CREATE FUNCTION pb_float(v real) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT '\x2d'::bytea || pb_rev(float4send(v)) $$;
CREATE FUNCTION pb_double(v float8) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT '\x31'::bytea || pb_rev(float8send(v)) $$;
CREATE FUNCTION pb_string(v text) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT pb_len(7, convert_to(v, 'UTF8')) $$;
CREATE FUNCTION pb_bytes(v bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT pb_len(8, v) $$;
CREATE FUNCTION pb_ts(s bigint, ns int) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT pb_len(10, '\x08'::bytea || pb_varint(s) || '\x10'::bytea || pb_varint(ns)) $$;
CREATE FUNCTION pb_null() RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT '\x5800'::bytea $$;
CREATE FUNCTION pb_other(v text) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$ SELECT pb_len(12, convert_to(v, 'UTF8')) $$;
CREATE FUNCTION pb_row(VARIADIC cols bytea[]) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT coalesce(string_agg(pb_len(1, c), ''::bytea ORDER BY i), '') FROM unnest(cols) WITH ORDINALITY u(c, i) $$;
CREATE FUNCTION pb_frame(payload bytea) RETURNS bytea LANGUAGE sql IMMUTABLE
AS $$ SELECT le32(x'12345678'::int) || le32(length(payload)) || payload $$;

SELECT protobuf_in();

-- Every member into the columns it fills; an Int32Value widens with its sign.
CREATE TABLE pb_all (i2 int2, i4 int4, i8 int8, w8 int8, f4 float4, f8 float8, t text, n numeric,
                     b bytea, ts timestamp, tz timestamptz, z int4, o date, j json);
SELECT call, sqlstate, message, "row" FROM qvfmt_drive('protobuf_in()', ARRAY[pb_frame(pb_row(
  pb_int32(-32768), pb_int64(2147483647), pb_int64(-9223372036854775808), pb_int32(-1),
  pb_float(1.5), pb_double(-2.25), pb_string('é ü'), pb_string('12.50'),
  pb_bytes('\x00ff0001'), pb_ts(946684800, 999), pb_ts(946684801, 1999999), pb_null(),
  pb_other('2024-02-29'), pb_other('{"a": [1]}')))], '{}', 'pb_all');

-- Refused values: the first one ends its row with 22023 (or the column's
-- own input error); the next record still loads.
CREATE TABLE pb_one_i2 (v int2);
CREATE TABLE pb_one_i4 (v int4);
CREATE TABLE pb_one_i8 (v int8);
CREATE TABLE pb_one_f4 (v float4);
CREATE TABLE pb_one_f8 (v float8);
CREATE TABLE pb_one_ts (v timestamp);
SELECT c.name, d.call, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM (VALUES
  ('int32 40000 into int2', 'pb_one_i2', pb_int32(40000)),
  ('int64 -32769 into int2', 'pb_one_i2', pb_int64(-32769)),
  ('int64 2147483648 into int4', 'pb_one_i4', pb_int64(2147483648)),
  ('int32 into float8', 'pb_one_f8', pb_int32(1)),
  ('float32 into float8', 'pb_one_f8', pb_float(1)),
  ('float64 into float4', 'pb_one_f4', pb_double(1)),
  ('bytes into int8', 'pb_one_i8', pb_bytes('\x01')),
  ('timestamp into int8', 'pb_one_i8', pb_ts(0, 0)),
  ('timestamp past the range', 'pb_one_ts', pb_ts(10000000000000, 0)),
  ('string not a number', 'pb_one_i4', pb_string('12x')),
  ('string with a zero byte', 'pb_one_i4', pb_len(7, '\x310032')),
  ('no member set', 'pb_one_i4', ''::bytea)) c(name, rowtype, val),
LATERAL qvfmt_drive('protobuf_in()', ARRAY[pb_frame(pb_row(c.val)) || pb_frame(pb_row(pb_null()))],
                    '{}', c.rowtype::regclass) d
ORDER BY c.name, d.call;

-- The record frame: need more data with the read position unmoved, a wrong
-- marker skipped 4 bytes at a time, a record that does not decode skipped
-- whole (header included).
SELECT c.name, d.call, d.notification, d."cursor", d.badrow_len, d.sqlstate, d.message, d."row"
FROM (VALUES
  ('header of 7 bytes', ARRAY[substring(pb_frame(pb_row(pb_int32(1))) FROM 1 FOR 7)]),
  ('message one byte short', ARRAY[substring(pb_frame(pb_row(pb_int32(1))) FROM 1 FOR 11)]),
  ('cut, then the rest', ARRAY[substring(pb_frame(pb_row(pb_int32(1))) FROM 1 FOR 9),
                               substring(pb_frame(pb_row(pb_int32(1))) FROM 10)]),
  ('wrong marker', ARRAY['\x0102030405060708'::bytea || pb_frame(pb_row(pb_int32(2)))]),
  ('two columns for one', ARRAY[pb_frame(pb_row(pb_int32(1), pb_int32(2))) || pb_frame(pb_row(pb_int32(3)))]),
  ('no columns', ARRAY[pb_frame('') || pb_frame(pb_row(pb_int32(3)))]),
  ('not a message', ARRAY[pb_frame('\xffffffff') || pb_frame(pb_row(pb_int32(3)))]),
  ('string not UTF-8', ARRAY[pb_frame(pb_row(pb_len(7, '\xc328'))) || pb_frame(pb_row(pb_int32(3)))]),
  ('unknown fields skipped', ARRAY[pb_frame(pb_row(pb_int32(4)) || '\x7801'::bytea)])) c(name, chunks),
LATERAL qvfmt_drive('protobuf_in()', c.chunks, '{}', 'pb_one_i8') d
ORDER BY c.name, d.call;
