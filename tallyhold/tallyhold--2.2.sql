-- The quota tables of a database with tallyhold.

CREATE TABLE tallyhold.quota_config (
	targetOid oid,
	quotatype int,
	quotalimitMB int8,
	segratio float4 DEFAULT 0,
	PRIMARY KEY (targetOid, quotatype)
);

CREATE TABLE tallyhold.target (
	rowId serial,
	quotatype int,
	primaryOid oid,
	tablespaceOid oid,
	PRIMARY KEY (primaryOid, tablespaceOid, quotatype)
);

CREATE TABLE tallyhold.table_size (
	tableid oid,
	size bigint,
	segid smallint,
	PRIMARY KEY (tableid, segid)
);

CREATE TABLE tallyhold.state (
	state int,
	PRIMARY KEY (state)
);

SELECT pg_catalog.pg_extension_config_dump('tallyhold.quota_config', '');
SELECT pg_catalog.pg_extension_config_dump('tallyhold.target', '');
SELECT pg_catalog.pg_extension_config_dump('tallyhold.table_size', '');
SELECT pg_catalog.pg_extension_config_dump('tallyhold.state', '');
