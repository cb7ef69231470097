-- Validator: which option is valid where, and the values judged without a connection.
-- Server: a table option is refused; the hint lists the library's server
-- keywords, then the wrapper's own.
CREATE SERVER bad FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (table_name 'x');
-- Column options: only column_name.
CREATE FOREIGN TABLE ft_bad (a int OPTIONS (schema_name 'x')) SERVER loopback;
-- password and user belong to the user mapping, not the server.
CREATE SERVER bad FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (password 'x');
CREATE SERVER bad FOREIGN DATA WRAPPER qorvane_fdw OPTIONS ("user" 'x');
CREATE SERVER s_opts FOREIGN DATA WRAPPER qorvane_fdw OPTIONS (gssencmode 'disable');
CREATE USER MAPPING FOR public SERVER s_opts OPTIONS ("user" 'u', password 'p', gssencmode 'disable');
-- A mapping refuses server options.
CREATE USER MAPPING FOR CURRENT_USER SERVER s_opts OPTIONS (host 'x');
-- fetch_size: leading integer, above zero.
ALTER SERVER s_opts OPTIONS (ADD fetch_size '10abc');
ALTER SERVER s_opts OPTIONS (SET fetch_size '0');
ALTER SERVER s_opts OPTIONS (SET fetch_size '-5');
-- Costs: the whole text, not below zero.
ALTER SERVER s_opts OPTIONS (ADD fdw_tuple_cost '0.01x');
ALTER SERVER s_opts OPTIONS (ADD fdw_startup_cost '0');
ALTER SERVER s_opts OPTIONS (ADD fdw_tuple_cost '-1');
-- Booleans in the server's syntax.
ALTER SERVER s_opts OPTIONS (ADD use_remote_estimate 'maybe');
ALTER SERVER s_opts OPTIONS (ADD updatable 'off');
-- Extensions: a quoted mixed-case name keeps its case; missing ones warn.
ALTER SERVER s_opts OPTIONS (ADD extensions 'plpgsql, "NoSuchExt"');
ALTER SERVER s_opts OPTIONS (SET extensions 'plpgsql,,x');
-- mpp_execute passes as it is; num_segments only on servers.
ALTER SERVER s_opts OPTIONS (ADD mpp_execute 'anything', ADD num_segments '3');
CREATE FOREIGN TABLE ft_seg (a int) SERVER s_opts OPTIONS (num_segments '3');
CREATE FOREIGN TABLE ft_seg (a int) SERVER s_opts OPTIONS (fetch_size '7', updatable 'true', use_remote_estimate 'false', mpp_execute 'coordinator');
SELECT srvoptions FROM pg_foreign_server WHERE srvname = 's_opts';
DROP FOREIGN TABLE ft_seg;
DROP SERVER s_opts CASCADE;
