\echo Use "CREATE EXTENSION vannet" to load this file. \quit

CREATE FUNCTION @extschema@.vannet_version() RETURNS text
AS 'MODULE_PATHNAME', 'qvfmt_version' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
