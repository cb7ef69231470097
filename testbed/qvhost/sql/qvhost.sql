-- Catalog stand-ins of a cluster instance, run by qvcluster in template1 and
-- postgres of the prepared coordinator before the segments are cloned from
-- it, so that every object has the same OID on every instance. The library
-- is found through dynamic_library_path.
SET allow_system_table_mods = on;

CREATE SCHEMA qvhost;
CREATE FUNCTION qvhost.version() RETURNS text
  AS 'qvhost', 'qvhost_version' LANGUAGE C STABLE PARALLEL SAFE;
CREATE FUNCTION qvhost.segindex() RETURNS int
  AS 'qvhost', 'qvhost_segindex' LANGUAGE C STABLE PARALLEL SAFE;
CREATE FUNCTION qvhost.dist_random(rel regclass) RETURNS SETOF record
  AS 'qvhost', 'qvhost_dist_random' LANGUAGE C STRICT;
CREATE FUNCTION qvhost.dispatch(sql text,
    OUT qv_segment_id int, OUT status text, OUT rows bigint) RETURNS SETOF record
  AS 'qvhost', 'qvhost_dispatch' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION qvhost.dispatch(text) FROM PUBLIC;
CREATE FUNCTION qvhost.fire_storage_hook(kind text, spcnode oid, dbnode oid, relnode oid,
    backend int DEFAULT -1, repeat int DEFAULT 1) RETURNS void
  AS 'qvhost', 'qvhost_fire_storage_hook' LANGUAGE C STRICT;
-- qv_dist_random('qv_id') levels: gathered from the segments, where the
-- level runs as one restricted read-only SELECT.
CREATE FUNCTION qvhost.dist_gather(sql text) RETURNS SETOF record
  AS 'qvhost', 'qvhost_dist_gather' LANGUAGE C STRICT VOLATILE;
CREATE FUNCTION qvhost.run_restricted(sql text) RETURNS SETOF record
  AS 'qvhost', 'qvhost_run_restricted' LANGUAGE C STRICT VOLATILE;
-- DDL repeated on the segments (qvhost.forward_ddl): the statement runs
-- restricted, with the coordinator's object ids.
CREATE FUNCTION qvhost.replay_begin(next_oid oid) RETURNS void
  AS 'qvhost', 'qvhost_replay_begin' LANGUAGE C STRICT VOLATILE;
CREATE FUNCTION qvhost.replay_created() RETURNS text
  AS 'qvhost', 'qvhost_replay_created' LANGUAGE C STRICT VOLATILE;
CREATE FUNCTION qvhost.replay_restricted(sql text) RETURNS text
  AS 'qvhost', 'qvhost_replay_restricted' LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION qvhost.fire_storage_hook(text, oid, oid, oid, int, int) FROM PUBLIC;
GRANT USAGE ON SCHEMA qvhost TO PUBLIC;

-- The instances of the cluster; qvcluster inserts the rows.
CREATE TABLE pg_catalog.qv_segment_configuration (
  dbid smallint NOT NULL,
  content smallint NOT NULL,
  role "char" NOT NULL,
  preferred_role "char" NOT NULL,
  mode "char" NOT NULL,
  status "char" NOT NULL,
  port integer NOT NULL,
  hostname text,
  address text,
  datadir text
);
CREATE TABLE pg_catalog.qv_configuration_history (
  "time" timestamptz NOT NULL,
  dbid smallint NOT NULL,
  description text
);
-- The identity of the instance that reads it.
CREATE VIEW pg_catalog.qv_id AS
  SELECT 'Qorvane'::name AS qvname,
         current_setting('qvhost.numsegments')::smallint AS numsegments,
         current_setting('qvhost.dbid')::smallint AS dbid,
         current_setting('qvhost.segindex')::smallint AS content;
GRANT SELECT ON pg_catalog.qv_segment_configuration, pg_catalog.qv_configuration_history,
  pg_catalog.qv_id TO PUBLIC;

-- External tables are foreign tables of the server qv_ext (ext/ of qvhost).
CREATE FUNCTION qvhost.qv_ext_handler() RETURNS fdw_handler
  AS 'qvhost', 'qv_ext_handler' LANGUAGE C STRICT;
CREATE FUNCTION qvhost.qv_ext_validator(text[], oid) RETURNS void
  AS 'qvhost', 'qv_ext_validator' LANGUAGE C STRICT;
CREATE FOREIGN DATA WRAPPER qv_ext HANDLER qvhost.qv_ext_handler VALIDATOR qvhost.qv_ext_validator;
-- No USAGE for PUBLIC: an external table makes the server fetch from and
-- post to the addresses it names, so only roles granted USAGE define them.
CREATE SERVER qv_ext FOREIGN DATA WRAPPER qv_ext;
-- The rows that scans of an external table rejected, and clearing them.
DO $$
DECLARE
  f text;
BEGIN
  FOREACH f IN ARRAY ARRAY['qv_read_error_log', 'qv_read_persistent_error_log'] LOOP
    EXECUTE format('CREATE FUNCTION pg_catalog.%I(exttable text, OUT cmdtime timestamptz, '
                   'OUT relname text, OUT filename text, OUT linenum int, OUT bytenum int, '
                   'OUT errmsg text, OUT rawdata text, OUT rawbytes bytea) RETURNS SETOF record '
                   'AS ''qvhost'', %L LANGUAGE C STRICT VOLATILE', f, f);
  END LOOP;
  FOREACH f IN ARRAY ARRAY['qv_truncate_error_log', 'qv_truncate_persistent_error_log'] LOOP
    EXECUTE format('CREATE FUNCTION pg_catalog.%I(exttable text) RETURNS bool '
                   'AS ''qvhost'', %L LANGUAGE C STRICT VOLATILE', f, f);
  END LOOP;
END
$$;
CREATE VIEW pg_catalog.pg_exttable AS
  SELECT ft.ftrelid AS reloid,
         coalesce(ft.ftoptions && ARRAY['log_errors=t', 'log_errors=p'], false) AS logerrors,
         ft.ftoptions AS options
    FROM pg_catalog.pg_foreign_table ft
    JOIN pg_catalog.pg_foreign_server s ON s.oid = ft.ftserver
   WHERE s.srvname = 'qv_ext';
GRANT SELECT ON pg_catalog.pg_exttable TO PUBLIC;

CREATE TABLE pg_catalog.pg_extprotocol (
  ptcname name NOT NULL,
  ptcreadfn oid,
  ptcwritefn oid,
  ptcvalidatorfn oid,
  ptcowner oid,
  ptctrusted boolean,
  ptcacl aclitem[]
);
INSERT INTO pg_catalog.pg_extprotocol VALUES ('s3', 0, 0, 0, 10, true, NULL);
GRANT SELECT ON pg_catalog.pg_extprotocol TO PUBLIC;
-- The s3 protocol's functions; s3 locations are read by the external-table
-- transfer code, so these only mark the protocol as installed.
CREATE FUNCTION pg_catalog.read_from_s3() RETURNS integer
  LANGUAGE sql AS 'SELECT 0';
CREATE FUNCTION pg_catalog.write_to_s3() RETURNS integer
  LANGUAGE sql AS 'SELECT 0';

-- Append-optimized row and column storage, with the object ids clients
-- expect; tables of both are stored as heap tables here.
INSERT INTO pg_catalog.pg_am (oid, amname, amhandler, amtype)
  VALUES (3434, 'ao_row', 'heap_tableam_handler', 't'),
         (3435, 'ao_column', 'heap_tableam_handler', 't');

-- Their auxiliary relations, none here.
CREATE TABLE pg_catalog.qv_appendonly (
  relid oid NOT NULL,
  segrelid oid,
  blkdirrelid oid,
  visimaprelid oid
);
CREATE UNIQUE INDEX qv_appendonly_relid_index ON pg_catalog.qv_appendonly (relid);
GRANT SELECT ON pg_catalog.qv_appendonly TO PUBLIC;

CREATE SCHEMA qv_toolkit;
GRANT USAGE ON SCHEMA qv_toolkit TO PUBLIC;

-- What the storage tools read of append-optimized tables: pg_appendonly
-- rows, the segment files' rows in pg_aoseg (one row per segment file, of
-- every column for column storage, eof 0 until a test raises it on one
-- instance) and the visibility-map tables with their indexes, made for
-- every table created USING ao_row or ao_column, with its last operation;
-- the transaction and distributed logs of the instance. Heap tables are left
-- alone (no rows, no ids), so that other tests see no extra writes.
CREATE SCHEMA pg_aoseg;
GRANT USAGE ON SCHEMA pg_aoseg TO PUBLIC;
CREATE TABLE pg_catalog.pg_appendonly (
  relid oid NOT NULL,
  columnstore boolean,
  segrelid oid,
  blkdirrelid oid,
  blkdiridxid oid,
  visimaprelid oid,
  visimapidxid oid
);
GRANT SELECT ON pg_catalog.pg_appendonly TO PUBLIC;
CREATE TABLE pg_catalog.pg_stat_last_operation (
  classid oid NOT NULL,
  objid oid NOT NULL,
  staactionname name NOT NULL,
  stasysid oid NOT NULL,
  stausename name NOT NULL,
  stasubtype text,
  statime timestamptz
);
GRANT SELECT ON pg_catalog.pg_stat_last_operation TO PUBLIC;
CREATE VIEW pg_catalog.qv_transaction_log AS
  SELECT qvhost.segindex()::smallint AS segment_id, current_setting('qvhost.dbid')::smallint AS dbid,
         pg_current_xact_id()::text::xid AS transaction, 'Committed'::text AS status;
CREATE VIEW pg_catalog.qv_distributed_log AS
  SELECT qvhost.segindex()::smallint AS segment_id, current_setting('qvhost.dbid')::smallint AS dbid,
         pg_current_xact_id()::text::xid AS distributed_xid, 'Committed'::text AS status,
         pg_current_xact_id()::text::xid AS local_transaction;
GRANT SELECT ON pg_catalog.qv_transaction_log, pg_catalog.qv_distributed_log TO PUBLIC;

CREATE FUNCTION qvhost.track_tables() RETURNS event_trigger
  LANGUAGE plpgsql SECURITY DEFINER SET allow_system_table_mods = on SET search_path = pg_catalog AS $$
DECLARE
  r record;
  am oid;
  natts int;
  seg text;
  vis text;
BEGIN
  FOR r IN SELECT * FROM pg_event_trigger_ddl_commands()
            WHERE command_tag IN ('CREATE TABLE', 'CREATE TABLE AS') AND classid = 'pg_class'::regclass
              AND schema_name <> 'pg_aoseg' LOOP
    SELECT relam, relnatts INTO am, natts FROM pg_class WHERE oid = r.objid;
    CONTINUE WHEN am IS NULL OR am NOT IN (3434, 3435);
    INSERT INTO pg_stat_last_operation
      VALUES ('pg_class'::regclass, r.objid, 'CREATE', 10, session_user, 'TABLE', now());
    vis := format('pg_aovisimap_%s', r.objid);
    IF am = 3434 THEN
      seg := format('pg_aoseg_%s', r.objid);
      EXECUTE format('CREATE TABLE pg_aoseg.%I (segno int, eof bigint, tupcount bigint, varblockcount bigint, '
                     'eofuncompressed bigint, modcount bigint, formatversion smallint, state smallint)', seg);
      EXECUTE format('INSERT INTO pg_aoseg.%I VALUES (1, 0, 0, 0, 0, 0, 3, 1)', seg);
    ELSE
      seg := format('pg_aocsseg_%s', r.objid);
      EXECUTE format('CREATE TABLE pg_aoseg.%I (segno int, column_num smallint, physical_segno int, tupcount bigint, '
                     'eof bigint, eof_uncompressed bigint, modcount bigint, formatversion smallint, state smallint)', seg);
      EXECUTE format('INSERT INTO pg_aoseg.%I SELECT 1, c, c * 128 + 1, 0, 0, 0, 0, 3, 1 '
                     'FROM generate_series(0, %s - 1) c', seg, natts);
    END IF;
    EXECUTE format('CREATE TABLE pg_aoseg.%I (segno int, first_row_no bigint, visimap bytea)', vis);
    EXECUTE format('CREATE INDEX %I ON pg_aoseg.%I (segno, first_row_no)', vis || '_index', vis);
    INSERT INTO pg_appendonly (relid, columnstore, segrelid, blkdirrelid, blkdiridxid, visimaprelid, visimapidxid)
      VALUES (r.objid, am = 3435, format('pg_aoseg.%I', seg)::regclass, 0, 0, format('pg_aoseg.%I', vis)::regclass,
              format('pg_aoseg.%I', vis || '_index')::regclass);
  END LOOP;
END
$$;
CREATE EVENT TRIGGER qvhost_track_tables ON ddl_command_end
  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS') EXECUTE FUNCTION qvhost.track_tables();

-- The segment-file rows of one append-optimized table on this instance.
CREATE FUNCTION qv_toolkit.__qv_aoseg(rel oid)
  RETURNS TABLE (segment_id int, segno int, eof bigint, tupcount bigint, varblockcount bigint,
                 eof_uncompressed bigint, modcount bigint, formatversion smallint, state smallint)
  LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN QUERY EXECUTE format('SELECT qvhost.segindex(), segno, eof, tupcount, varblockcount, eofuncompressed, '
                              'modcount, formatversion, state FROM pg_aoseg.%I', 'pg_aoseg_' || rel);
END
$$;
CREATE FUNCTION qv_toolkit.__qv_aocsseg(rel oid)
  RETURNS TABLE (segment_id int, segno int, column_num smallint, physical_segno int, tupcount bigint, eof bigint,
                 eof_uncompressed bigint, modcount bigint, formatversion smallint, state smallint)
  LANGUAGE plpgsql STABLE AS $$
BEGIN
  RETURN QUERY EXECUTE format('SELECT qvhost.segindex(), segno, column_num, physical_segno, tupcount, eof, '
                              'eof_uncompressed, modcount, formatversion, state FROM pg_aoseg.%I',
                              'pg_aocsseg_' || rel);
END
$$;
-- Resource queues and groups as a major-7 server lists them (one default
-- each; nothing enforces them here).
CREATE TABLE pg_catalog.pg_resqueue (
  oid oid NOT NULL,
  rsqname name NOT NULL,
  rsqcountlimit real,
  rsqcostlimit real,
  rsqovercommit boolean,
  rsqignorecostlimit real
);
INSERT INTO pg_catalog.pg_resqueue VALUES (6055, 'pg_default', 20, -1, false, 0);
CREATE VIEW qv_toolkit.qv_resgroup_config AS
  SELECT 6437::oid AS groupid, 'default_group'::name AS groupname, '20'::text AS concurrency,
         '-1'::text AS cpu_max_percent, '100'::text AS cpu_weight, '-1'::text AS cpuset,
         '-1'::text AS memory_limit, '0'::text AS min_cost
  UNION ALL
  SELECT 6438::oid, 'admin_group'::name, '10', '-1', '100', '-1', '-1', '0';
GRANT SELECT ON pg_catalog.pg_resqueue, qv_toolkit.qv_resgroup_config TO PUBLIC;


-- qv_dist_random('catalog'): typed forms for the catalogs that clients
-- gather from every segment; the dialect proxy turns the call into
-- qvhost.dist_random_<catalog>(). Types without an input function are read
-- as text.
DO $$
DECLARE
  rel text;
  cols text;
BEGIN
  FOREACH rel IN ARRAY ARRAY['pg_class', 'pg_namespace', 'pg_database', 'pg_attribute',
      'pg_type', 'pg_proc', 'pg_index', 'pg_tablespace', 'pg_authid', 'pg_roles',
      'pg_settings', 'pg_stat_activity', 'pg_locks', 'pg_stat_replication',
      'pg_tables', 'pg_extension', 'pg_constraint', 'qv_id', 'pg_exttable']
  LOOP
    SELECT string_agg(format('%I %s', a.attname,
             CASE WHEN a.atttypid IN ('pg_node_tree'::regtype, 'anyarray'::regtype,
                                      'pg_ndistinct'::regtype, 'pg_dependencies'::regtype,
                                      'pg_mcv_list'::regtype)
                  THEN 'text' ELSE format_type(a.atttypid, a.atttypmod) END), ', ' ORDER BY a.attnum)
      INTO cols
      FROM pg_attribute a
     WHERE a.attrelid = ('pg_catalog.' || rel)::regclass AND a.attnum > 0 AND NOT a.attisdropped;
    EXECUTE format('CREATE FUNCTION qvhost.%I(rel regclass DEFAULT %L) RETURNS TABLE (qv_segment_id int, %s) '
                   'AS ''qvhost'', ''qvhost_dist_random'' LANGUAGE C STRICT',
                   'dist_random_' || rel, 'pg_catalog.' || rel, cols);
  END LOOP;
END
$$;
-- Session ids and segment ids as a major-7 server shows them: a trailing
-- sess_id on pg_stat_activity (the backend's pid stands in for it) and a
-- trailing qv_segment_id on pg_locks (after the typed gathering functions,
-- which keep the server's own columns). And the lock and
-- resource-queue views of qv_toolkit (no queue is ever locked here).
DO $$
BEGIN
  EXECUTE format('CREATE OR REPLACE VIEW pg_catalog.pg_stat_activity AS SELECT a.*, a.pid AS sess_id FROM (%s) a',
                 rtrim(pg_get_viewdef('pg_catalog.pg_stat_activity'::regclass), '; '));
END
$$;
CREATE OR REPLACE VIEW pg_catalog.pg_locks AS
  SELECT l.*, qvhost.segindex() AS qv_segment_id FROM pg_lock_status() l;
CREATE VIEW qv_toolkit.qv_locks_on_relation AS
  SELECT l.locktype AS lorlocktype, l.database AS lordatabase, c.relname AS lorrelname, l.relation AS lorrelation,
         l.transactionid AS lortransaction, l.pid AS lorpid, l.mode AS lormode, l.granted AS lorgranted,
         a.query AS lorcurrentquery
    FROM pg_catalog.pg_locks l
    JOIN pg_catalog.pg_class c ON c.oid = l.relation
    LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
   WHERE l.locktype = 'relation';
CREATE VIEW qv_toolkit.qv_locks_on_resqueue AS
  SELECT a.usename AS lorusename, q.rsqname AS lorrsqname, l.locktype AS lorlocktype, l.objid AS lorobjid,
         l.transactionid AS lortransaction, l.pid AS lorpid, l.mode AS lormode, l.granted AS lorgranted,
         a.wait_event_type AS lorwaiteventtype, a.wait_event AS lorwaitevent
    FROM pg_catalog.pg_locks l
    JOIN pg_catalog.pg_resqueue q ON q.oid = l.objid
    LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
   WHERE l.locktype = 'resource queue';
CREATE VIEW qv_toolkit.qv_resq_activity AS
  SELECT a.pid AS resqprocpid, a.usename AS resqrole, q.oid AS resqoid, q.rsqname AS resqname,
         a.xact_start AS resqstart, CASE WHEN a.wait_event_type = 'Lock' THEN 'waiting' ELSE 'running' END AS resqstatus
    FROM pg_catalog.pg_stat_activity a CROSS JOIN pg_catalog.pg_resqueue q
   WHERE a.backend_type = 'client backend' AND a.state = 'active';
CREATE VIEW qv_toolkit.qv_resqueue_status AS
  SELECT q.oid AS queueid, q.rsqname, q.rsqcountlimit,
         (SELECT count(*) FROM qv_toolkit.qv_resq_activity r WHERE r.resqoid = q.oid)::real AS rsqcountvalue,
         q.rsqcostlimit, 0::real AS rsqcostvalue, q.rsqovercommit, 0 AS rsqwaiters,
         (SELECT count(*) FROM qv_toolkit.qv_resq_activity r WHERE r.resqoid = q.oid)::int AS rsqholders
    FROM pg_catalog.pg_resqueue q;
GRANT SELECT ON qv_toolkit.qv_locks_on_relation, qv_toolkit.qv_locks_on_resqueue, qv_toolkit.qv_resq_activity,
  qv_toolkit.qv_resqueue_status TO PUBLIC;

-- The call as statements inside the server (plug-ins through SPI) write it,
-- which the proxy does not see: only the identity catalog has this form.
CREATE FUNCTION pg_catalog.qv_dist_random(rel text)
  RETURNS TABLE (qv_segment_id int, qvname name, numsegments smallint, dbid smallint, content smallint)
  LANGUAGE plpgsql STRICT AS $$
BEGIN
  IF rel NOT IN ('qv_id', 'pg_catalog.qv_id') THEN
    RAISE EXCEPTION 'qv_dist_random(%) is not available inside the server', quote_literal(rel)
      USING HINT = 'Use qvhost.dist_random_<catalog>() or qvhost.dist_random(rel) with a column list.';
  END IF;
  RETURN QUERY SELECT * FROM qvhost.dist_random_qv_id();
END
$$;
-- A setting of the coordinator and of every primary segment, each read from
-- its own instance: (paramsegment, paramname, paramvalue), the coordinator
-- as segment -1.
CREATE FUNCTION qv_toolkit.qv_param_setting(name text)
  RETURNS TABLE (paramsegment int, paramname text, paramvalue text)
  LANGUAGE sql STRICT AS $$
  SELECT -1, $1, current_setting($1, true)
  UNION ALL
  SELECT s.qv_segment_id, s.name, s.setting
    FROM qvhost.dist_random_pg_settings() s WHERE s.name = $1
$$;

-- The last operation on each object, by name, as support tools dump it.
CREATE VIEW pg_catalog.pg_stat_operations AS
  SELECT d.relname AS classname, coalesce(c.relname, o.objid::text)::name AS objname, o.objid,
         coalesce(n.nspname, '')::name AS schemaname, 'CURRENT'::text AS usestatus, o.stausename AS usename,
         o.staactionname AS actionname, o.stasubtype AS subtype, o.statime
    FROM pg_catalog.pg_stat_last_operation o
    JOIN pg_catalog.pg_class d ON d.oid = o.classid
    LEFT JOIN pg_catalog.pg_class c ON o.classid = 'pg_catalog.pg_class'::regclass AND c.oid = o.objid
    LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace;
GRANT SELECT ON pg_catalog.pg_stat_operations TO PUBLIC;
RESET allow_system_table_mods;
