-- On a segment the settings exist and can be changed, but no rule applies
-- and no state is kept.
SHOW qvhost.segindex;
SHOW credwarden.minimum_length;
SET credwarden.password_reuse_history = 24;
SET credwarden.password_reuse_history = 25;
CREATE EXTENSION credwarden;
CREATE ROLE cw_seg PASSWORD 'weak';
ALTER ROLE cw_seg PASSWORD 'weak';
SELECT count(*) AS settings FROM credwarden.status();
SELECT credwarden.unblock_account('cw_seg');
DROP ROLE cw_seg;
SELECT pg_stat_file('qv_extensions/credwarden', true) IS NULL AS no_state_dir;
