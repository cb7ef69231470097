-- The types and functions of tallyhold 2.3 (tallyhold--2.3.sql is this
-- script after tallyhold--2.2.sql).

CREATE TYPE tallyhold.rejectmap_entry AS (
	target_oid oid,
	database_oid oid,
	tablespace_oid oid,
	target_type int,
	seg_exceeded bool
);

CREATE TYPE tallyhold.rejectmap_entry_detail AS (
	target_type text,
	target_oid oid,
	database_oid oid,
	tablespace_oid oid,
	seg_exceeded bool,
	dbnode oid,
	spcnode oid,
	relnode oid,
	segid int
);

CREATE TYPE tallyhold.relation_cache_detail AS (
	"RELID" oid,
	"PRIMARY_TABLE_OID" oid,
	"AUXREL_NUM" int,
	"OWNEROID" oid,
	"NAMESPACEOID" oid,
	"BACKENDID" int,
	"SPCNODE" oid,
	"DBNODE" oid,
	"RELNODE" oid,
	"RELSTORAGE" "char",
	"AUXREL_OID" oid[],
	"RELAM" oid
);

CREATE TYPE tallyhold.tallyhold_active_table_type AS (
	"TABLE_OID" oid,
	"TABLE_SIZE" int8,
	"QV_SEGMENT_ID" smallint
);

CREATE TYPE tallyhold.table_size_row AS (
	"TABLEID" oid,
	"SIZE" int8,
	"SEGID" smallint
);

CREATE TYPE tallyhold.db_status_row AS (
	"DBID" oid,
	"DATNAME" text,
	"STATUS" text,
	"EPOCH" int8,
	"PAUSED" bool
);

CREATE TYPE tallyhold.feature_status AS (
	name text,
	status text
);

CREATE FUNCTION tallyhold.set_schema_quota(text, text) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'set_schema_quota' LANGUAGE C;
CREATE FUNCTION tallyhold.set_role_quota(text, text) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'set_role_quota' LANGUAGE C;
CREATE FUNCTION tallyhold.set_schema_tablespace_quota(text, text, text) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'set_schema_tablespace_quota' LANGUAGE C;
CREATE FUNCTION tallyhold.set_role_tablespace_quota(text, text, text) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'set_role_tablespace_quota' LANGUAGE C;
CREATE FUNCTION tallyhold.set_per_segment_quota(text, float4) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'set_per_segment_quota' LANGUAGE C;
CREATE FUNCTION tallyhold.init_table_size_table() RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'init_table_size_table' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_start_worker() RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_start_worker' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_pause() RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_pause' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_pause(oid) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_pause' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_resume() RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_resume' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_resume(oid) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_resume' LANGUAGE C;
CREATE FUNCTION tallyhold.relation_size_local(reltablespace oid, relfilenode oid, relpersistence "char",
		relstorage "char", relam oid) RETURNS bigint STRICT
	AS 'MODULE_PATHNAME', 'relation_size_local' LANGUAGE C;
CREATE FUNCTION tallyhold.pull_all_table_size() RETURNS SETOF tallyhold.table_size_row STRICT
	AS 'MODULE_PATHNAME', 'pull_all_table_size' LANGUAGE C;
CREATE FUNCTION tallyhold.show_worker_epoch() RETURNS bigint STRICT
	AS 'MODULE_PATHNAME', 'show_worker_epoch' LANGUAGE C;
CREATE FUNCTION tallyhold.db_status() RETURNS SETOF tallyhold.db_status_row STRICT
	AS 'MODULE_PATHNAME', 'db_status' LANGUAGE C;
CREATE FUNCTION tallyhold.wait_for_worker_new_epoch() RETURNS bool STRICT
	AS 'MODULE_PATHNAME', 'wait_for_worker_new_epoch' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_fetch_table_stat(int4, oid[])
		RETURNS SETOF tallyhold.tallyhold_active_table_type STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_fetch_table_stat' LANGUAGE C;
CREATE FUNCTION tallyhold.refresh_rejectmap(tallyhold.rejectmap_entry[], oid[]) RETURNS void STRICT
	AS 'MODULE_PATHNAME', 'refresh_rejectmap' LANGUAGE C;
CREATE FUNCTION tallyhold.show_rejectmap() RETURNS SETOF tallyhold.rejectmap_entry_detail STRICT
	AS 'MODULE_PATHNAME', 'show_rejectmap' LANGUAGE C;
CREATE FUNCTION tallyhold.show_relation_cache() RETURNS SETOF tallyhold.relation_cache_detail STRICT
	AS 'MODULE_PATHNAME', 'show_relation_cache' LANGUAGE C;
CREATE FUNCTION tallyhold.tallyhold_status() RETURNS SETOF tallyhold.feature_status STRICT
	AS 'MODULE_PATHNAME', 'tallyhold_status' LANGUAGE C;

-- Every role may call the functions that show sizes and status; those that
-- change state check for a superuser themselves.
GRANT USAGE ON SCHEMA tallyhold TO PUBLIC;

-- The fetch function changes which databases a segment monitors: only the
-- coordinator's superuser sessions and workers call it.
REVOKE ALL ON FUNCTION tallyhold.tallyhold_fetch_table_stat(int4, oid[]) FROM PUBLIC;

-- Starting the worker asks the launcher to monitor the database: the
-- extension's script calls it as the creating superuser; nobody else needs it.
REVOKE ALL ON FUNCTION tallyhold.tallyhold_start_worker() FROM PUBLIC;

-- A tablespace row without a schema or role (quota type 4) holds only the
-- per-segment ratio of the tablespace's schema and role quotas. No usage is
-- counted for a tablespace alone, so a limit on it would never act: a write
-- that gives such a row a limit is refused.
CREATE FUNCTION tallyhold.quota_config_check() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
	IF NEW.quotatype = 4 AND NEW.quotalimitMB <> 0 THEN
		RAISE EXCEPTION USING
			ERRCODE = 'feature_not_supported',
			MESSAGE = format('[tallyhold] tablespace %s cannot have a quota of its own: usage is counted per schema and per role in a tablespace',
							 coalesce((SELECT quote_ident(spcname) FROM pg_catalog.pg_tablespace WHERE oid = NEW.targetOid),
									  NEW.targetOid::text)),
			HINT = 'Use set_schema_tablespace_quota or set_role_tablespace_quota; set_per_segment_quota sets only the tablespace''s per-segment ratio.';
	END IF;
	RETURN NEW;
END
$$;
CREATE TRIGGER quota_config_check BEFORE INSERT OR UPDATE ON tallyhold.quota_config
	FOR EACH ROW EXECUTE FUNCTION tallyhold.quota_config_check();
