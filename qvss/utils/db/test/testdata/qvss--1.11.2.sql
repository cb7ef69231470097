CREATE FUNCTION qvfmt_version() RETURNS text AS $$ SELECT '1.11.2-standin'::text $$ LANGUAGE sql IMMUTABLE;
