-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION rawcompat" to load this file. \quit

-- Casts that keep the bytes: text to raw and back.
CREATE FUNCTION cast_to_raw(text) RETURNS bytea
AS 'MODULE_PATHNAME', 'cast_to_raw'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION cast_to_varchar2(bytea) RETURNS text
AS 'MODULE_PATHNAME', 'cast_to_varchar2'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The bytes of r re-encoded from from_charset to to_charset.
CREATE FUNCTION raw_convert(r bytea, to_charset text, from_charset text) RETURNS bytea
AS 'MODULE_PATHNAME', 'raw_convert'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

-- len bytes of r from the 1-based position pos (negative: from the end), or
-- to the end when len is null. Not strict: len may be null.
CREATE FUNCTION raw_substr(r bytea, pos int4, len int4 DEFAULT NULL) RETURNS bytea
AS 'MODULE_PATHNAME', 'raw_substr'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- The non-null elements joined in array order.
CREATE FUNCTION raw_concat(bytea[]) RETURNS bytea
AS 'MODULE_PATHNAME', 'raw_concat'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
