\echo Use "CREATE EXTENSION qorvane_fdw" to load this file. \quit

CREATE FUNCTION qorvane_fdw_handler()
RETURNS fdw_handler
AS 'MODULE_PATHNAME'
LANGUAGE C STRICT;

CREATE FUNCTION qorvane_fdw_validator(text[], oid)
RETURNS void
AS 'MODULE_PATHNAME'
LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER qorvane_fdw
  HANDLER qorvane_fdw_handler
  VALIDATOR qorvane_fdw_validator;
