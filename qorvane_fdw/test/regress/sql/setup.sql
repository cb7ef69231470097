-- A loopback server: the test instance itself, over its socket.
CREATE EXTENSION qorvane_fdw;
DO $$
BEGIN
  EXECUTE format('CREATE SERVER loopback FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (host %L, port %L, dbname %L)',
                 split_part(current_setting('unix_socket_directories'), ',', 1),
                 current_setting('port'), current_database());
END $$;
CREATE USER MAPPING FOR CURRENT_USER SERVER loopback;

CREATE SCHEMA remote;
CREATE TABLE remote.t1 (c1 int PRIMARY KEY, c2 int, c3 text, c4 timestamptz, c5 numeric, c6 text COLLATE "C");
INSERT INTO remote.t1 SELECT i, i % 10, to_char(i, 'FM00000'), '2026-01-01 00:00+00'::timestamptz + i * interval '1 day', i * 1.5, 'x' || i
  FROM generate_series(1, 25) i;
CREATE TABLE remote."Mixed" (id int, "Val" text);
INSERT INTO remote."Mixed" VALUES (1, 'one'), (2, 'two');

CREATE FOREIGN TABLE ft1 (c1 int, c2 int, c3 text, c4 timestamptz, c5 numeric, c6 text)
  SERVER loopback OPTIONS (schema_name 'remote', table_name 't1');
CREATE FOREIGN TABLE ft_mixed (key int OPTIONS (column_name 'id'), val text OPTIONS (column_name 'Val'))
  SERVER loopback OPTIONS (schema_name 'remote', table_name 'Mixed');
SELECT * FROM ft_mixed ORDER BY key;
