-- Loaded only on first use, the library offers its settings and status but
-- applies no policy and keeps no state.
CREATE EXTENSION credwarden;
SELECT name, value FROM credwarden.status() WHERE name IN ('minimum_length', 'special_chars');
CREATE ROLE cw_weak PASSWORD 'weak';
SELECT * FROM credwarden.manage_exception_list('show', '', '');
SELECT credwarden.unblock_account('cw_weak');
SELECT pg_stat_file('qv_extensions/credwarden', true) IS NULL AS no_state_dir;
