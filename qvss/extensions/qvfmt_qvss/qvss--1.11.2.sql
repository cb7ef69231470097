\echo Use "CREATE EXTENSION qvss" to load this file. \quit

-- Formatter functions: the format manager finds them by name with no
-- arguments (beside the built-in I/O functions of the same names).
CREATE FUNCTION @extschema@.delimited_in() RETURNS record
AS 'MODULE_PATHNAME', 'delimited_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.text_in() RETURNS record
AS 'MODULE_PATHNAME', 'text_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.json_in() RETURNS record
AS 'MODULE_PATHNAME', 'json_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.binary_in() RETURNS record
AS 'MODULE_PATHNAME', 'binary_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.avro_in() RETURNS record
AS 'MODULE_PATHNAME', 'avro_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.confluent_avro_in() RETURNS record
AS 'MODULE_PATHNAME', 'confluent_avro_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.multi_container_in() RETURNS record
AS 'MODULE_PATHNAME', 'multi_container_import' LANGUAGE C STABLE;
CREATE FUNCTION @extschema@.protobuf_in() RETURNS record
AS '$libdir/qvfmt_protobuf', 'formatter_import' LANGUAGE C STABLE;

CREATE FUNCTION @extschema@.qvfmt_version() RETURNS text
AS '$libdir/vannet', 'qvfmt_version' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- qv_json: compact JSON text that keeps ill-formed unicode escapes.
CREATE TYPE @extschema@.qv_json;
CREATE FUNCTION @extschema@.qv_json_in(cstring) RETURNS @extschema@.qv_json
AS 'MODULE_PATHNAME', 'qv_json_in' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_json_out(@extschema@.qv_json) RETURNS cstring
AS 'MODULE_PATHNAME', 'qv_json_out' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_json_recv(internal) RETURNS @extschema@.qv_json
AS 'MODULE_PATHNAME', 'qv_json_recv' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_json_send(@extschema@.qv_json) RETURNS bytea
AS 'MODULE_PATHNAME', 'qv_json_send' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE TYPE @extschema@.qv_json (
  INPUT = @extschema@.qv_json_in,
  OUTPUT = @extschema@.qv_json_out,
  RECEIVE = @extschema@.qv_json_recv,
  SEND = @extschema@.qv_json_send,
  INTERNALLENGTH = VARIABLE,
  STORAGE = extended,
  CATEGORY = 'U'
);
CREATE FUNCTION @extschema@.json_to_qv_json(pg_catalog.json) RETURNS @extschema@.qv_json
AS 'MODULE_PATHNAME', 'json_to_qv_json' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE CAST (pg_catalog.json AS @extschema@.qv_json) WITH FUNCTION @extschema@.json_to_qv_json(pg_catalog.json);

-- qv_jsonb: the server's jsonb, built by the same lenient parser.
CREATE TYPE @extschema@.qv_jsonb;
CREATE FUNCTION @extschema@.qv_jsonb_in(cstring) RETURNS @extschema@.qv_jsonb
AS 'MODULE_PATHNAME', 'qv_jsonb_in' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_jsonb_out(@extschema@.qv_jsonb) RETURNS cstring
AS 'MODULE_PATHNAME', 'qv_jsonb_out' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_jsonb_recv(internal) RETURNS @extschema@.qv_jsonb
AS 'MODULE_PATHNAME', 'qv_jsonb_recv' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION @extschema@.qv_jsonb_send(@extschema@.qv_jsonb) RETURNS bytea
AS 'MODULE_PATHNAME', 'qv_jsonb_send' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE TYPE @extschema@.qv_jsonb (
  INPUT = @extschema@.qv_jsonb_in,
  OUTPUT = @extschema@.qv_jsonb_out,
  RECEIVE = @extschema@.qv_jsonb_recv,
  SEND = @extschema@.qv_jsonb_send,
  INTERNALLENGTH = VARIABLE,
  STORAGE = extended,
  CATEGORY = 'U'
);
